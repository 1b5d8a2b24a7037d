"""The fail2ban samples against what really reaches them: the virtual
modem's own standard error while its guard refuses connections, as a file
and as the systemd journal hands it on, read by fail2ban-regex; and the
jail reading the journal under the name the units give the modem."""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from harness import TIMEOUT
from test_wrapper_kit import EXAMPLES, vmodem_binary, vmodem_listens

FILTER = os.path.join(EXAMPLES, "fail2ban", "filter.d", "korvex-vmodem.conf")
JAIL = os.path.join(EXAMPLES, "fail2ban", "jail.d", "korvex-vmodem.conf")
REFUSED = re.compile(r"korvex-vmodem: refused (\S+): (denied|banned|too-many|challenge-failed)$")


class Fail2banSample(unittest.TestCase):

    def setUp(self):
        if not vmodem_listens():
            self.skipTest("this virtual modem takes no telnet callers (no --listen)")
        self.directory = os.path.realpath(tempfile.mkdtemp(prefix="korvex-fail2ban-"))
        self.addCleanup(shutil.rmtree, self.directory, ignore_errors=True)

    def modem_output(self) -> str:
        """The modem's standard error after refusals of each kind: a denied
        address, too many at once from one, and a ban after a flood."""
        with open(os.path.join(self.directory, "deny"), "w") as deny:
            deny.write("127.0.0.2\n")
        errors = open(os.path.join(self.directory, "modem.err"), "w+b")
        self.addCleanup(errors.close)
        modem = subprocess.Popen([vmodem_binary(), "--listen", "127.0.0.1:0", "--per-address", "1",
                                  "--rate", "4/60", "--deny", "deny",
                                  os.path.join(self.directory, "COM1"), os.path.join(self.directory, "COM2")],
                                 cwd=self.directory, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=errors)
        self.addCleanup(lambda: modem.poll() is None and (modem.terminate(), modem.wait()))

        def text() -> str:
            with open(errors.name, encoding="utf-8", errors="replace") as output:
                return output.read()

        deadline = time.monotonic() + TIMEOUT
        while not (found := re.search(r"listening on 127\.0\.0\.1:(\d+)", text())):
            self.assertIsNone(modem.poll(), text())
            self.assertLess(time.monotonic(), deadline, text())
            time.sleep(0.02)
        port = int(found.group(1))
        # A line nobody has open is down and takes no caller: both are held
        # open here, as KORVEX holds its line.
        for name in ("COM1", "COM2"):
            held = os.open(os.path.join(self.directory, name), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            self.addCleanup(os.close, held)

        def connect(source: str = "127.0.0.1") -> socket.socket:
            caller = socket.socket()
            caller.settimeout(TIMEOUT)
            caller.bind((source, 0))
            caller.connect(("127.0.0.1", port))
            return caller

        def refused_lines() -> int:
            return len([line for line in text().splitlines() if REFUSED.search(line)])

        def wait_refusals(count: int) -> None:
            deadline = time.monotonic() + TIMEOUT
            while refused_lines() < count:
                self.assertLess(time.monotonic(), deadline, text())
                time.sleep(0.02)

        with connect("127.0.0.2"):
            wait_refusals(1)
        first = connect()
        with connect():
            wait_refusals(2)
        for count in range(3, 6):
            with connect():
                wait_refusals(count)
        first.close()
        modem.terminate()
        modem.wait(timeout=TIMEOUT)
        return text()

    def regex(self, log: str) -> tuple[int, int, str]:
        """fail2ban-regex on a log: the lines matched and missed, and its report."""
        path = os.path.join(self.directory, "sample.log")
        with open(path, "w") as sample:
            sample.write(log)
        run = subprocess.run(["fail2ban-regex", path, FILTER], capture_output=True, text=True,
                             timeout=TIMEOUT)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        found = re.search(r"Lines: \d+ lines, \d+ ignored, (\d+) matched, (\d+) missed", run.stdout)
        self.assertIsNotNone(found, run.stdout)
        return int(found.group(1)), int(found.group(2)), run.stdout

    def test_filter_matches_every_refusal_the_modem_writes_and_nothing_else(self):
        if not shutil.which("fail2ban-regex"):
            self.skipTest("fail2ban is not installed")
        output = self.modem_output()
        lines = [line for line in output.splitlines() if line.strip()]
        refused = [line for line in lines if REFUSED.search(line)]
        reasons = {REFUSED.search(line).group(2) for line in refused}
        self.assertEqual(reasons, {"denied", "too-many", "banned"}, output)
        # As a file the modem's standard error went to, and as the journal
        # hands the same lines on (host, the units' name and pid, message).
        journal = "".join(f"Jan  1 21:44:51 node korvex-vmodem[4242]: {line}\n" for line in lines)
        for what, log in (("the modem's standard error", output), ("journal lines", journal)):
            with self.subTest(what):
                matched, missed, report = self.regex(log)
                self.assertEqual((matched, missed), (len(refused), len(lines) - len(refused)), report)
                hosts = set(re.findall(r"\b127\.0\.0\.[12]\b", report))
                self.assertTrue(hosts <= {"127.0.0.1", "127.0.0.2"})

    def test_jail_reads_the_journal_under_the_name_every_modem_unit_gives(self):
        with open(JAIL) as jail:
            text = jail.read()
        match = re.search(r"^journalmatch\s*=\s*SYSLOG_IDENTIFIER=(\S+)$", text, re.M)
        self.assertIsNotNone(match, text)
        self.assertRegex(text, r"(?m)^backend\s*=\s*systemd$")
        self.assertRegex(text, r"(?m)^filter\s*=\s*korvex-vmodem$")
        for unit in ("korvex-vmodem@.service", "korvex-hunt.service"):
            with self.subTest(unit):
                with open(os.path.join(EXAMPLES, unit)) as source:
                    self.assertRegex(source.read(), rf"(?m)^SyslogIdentifier={re.escape(match.group(1))}$")


if __name__ == "__main__":
    unittest.main()
