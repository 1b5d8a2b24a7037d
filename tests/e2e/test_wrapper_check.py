"""korvex --check on settings files with the traps a sysop falls into, the
wrapper loop logging what it says, the start-up failure of a port that
reads as 0, and KORVEX refusing to run with no terminal."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import TIMEOUT, Korvex, KorvexTestCase, Modem, korvex_binary, require_binary
from test_wrapper import LOOP

GOOD_CONFIG = "CM=1\r\nMI=ATZ\r\nAS=ATA\r\nBB=./demo-bbs\r\nCP=-p\r\nRC=2\r\n"


class Check(unittest.TestCase):

    def setUp(self):
        require_binary(self)
        self.directory = os.path.realpath(tempfile.mkdtemp(prefix="korvex-check-"))
        self.addCleanup(shutil.rmtree, self.directory, ignore_errors=True)

    def check(self, config: str | None, events: str | None = None,
              *arguments: str) -> subprocess.CompletedProcess:
        for name, content in (("KORVEX.CFG", config), ("KORVEX.EVT", events)):
            path = os.path.join(self.directory, name)
            if content is None:
                if os.path.exists(path):
                    os.unlink(path)
            else:
                with open(path, "w", newline="") as file:
                    file.write(content)
        return subprocess.run([korvex_binary(), "--check", *arguments], cwd=self.directory,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=TIMEOUT)

    def test_each_trap_is_named_on_its_line_and_what_stops_a_node_sets_status_1(self):
        # (what, KORVEX.CFG, KORVEX.EVT, exit status, texts said)
        cases = [
            ("a good node", GOOD_CONFIG, "Nightly,02:00,50\r\n", 0,
             ['KORVEX.CFG line 6: "RC=2": the rings to answer on: 2',
              'KORVEX.EVT line 1: "Nightly,02:00,50": event "Nightly" at 02:00, exit code 50',
              "nothing would stop the node (0 warnings)"]),
            ("LF line ends read as CR LF", GOOD_CONFIG.replace("\r\n", "\n"), None, 0,
             ['KORVEX.CFG line 1: "CM=1": the port (1 = COM1): 1']),
            ("a trailing blank after RC", GOOD_CONFIG.replace("RC=2", "RC=2 "), None, 1,
             ['"RC=2 ": the rings to answer on: 0',
              "warning: the blank after the number makes the whole value read as 0",
              "STOPS THE NODE: KORVEX.CFG: the rings to answer on read as 0: KORVEX never answers a call"]),
            ("a blank before = in CM", GOOD_CONFIG.replace("CM=1", "CM = 1"), None, 1,
             ['character 3 is " ", not "=": KORVEX skips it whatever it is and reads the value from '
              'character 4 on, "= 1"',
              'STOPS THE NODE: KORVEX.CFG: line 1, "CM = 1", reads as port 0: KORVEX cannot open a line']),
            ("a key in lower case", GOOD_CONFIG.replace("MI=", "mi="), None, 0,
             ["warning: the key mi is not in capitals: KORVEX reads MI only, and ignores this line",
              "warning: KORVEX.CFG: no MI line"]),
            ("a key given twice", GOOD_CONFIG + "RC=3\r\n", None, 0,
             ["warning: KORVEX.CFG: RC is given on lines 6 and 7: the last one read, line 7, is the one "
              "that counts"]),
            ("a number out of range", GOOD_CONFIG + "ST=99999\r\n", None, 0,
             ["warning: the number is out of range (-32768 to 32767), which reads as 0"]),
            ("no KORVEX.CFG", None, None, 1,
             ["STOPS THE NODE: KORVEX.CFG: not found here"]),
            ("a blank line among the events", GOOD_CONFIG, "Nightly,02:00,50\r\n\r\nBackup,03:00,60\r\n", 1,
             ['KORVEX.EVT line 2: "": event "" at 00:00, exit code 0',
              "warning: a blank line is an event all the same",
              "STOPS THE NODE: exit code 0 is the wrapper's Terminate"]),
            ("a remark among the events", GOOD_CONFIG, "; nightly jobs\r\nNightly,02:00,50\r\n", 1,
             ["warning: not NAME,HH:MM,CODE (a remark has no place here)",
              "STOPS THE NODE: exit code 0"]),
            ("an empty KORVEX.EVT", GOOD_CONFIG, "", 1,
             ["warning: an empty KORVEX.EVT reads as one event all the same"]),
            ("event codes the wrapper gives a meaning", GOOD_CONFIG,
             "A,01:00,10\r\nB,02:00,20\r\nC,03:00,30\r\nD,04:00,255\r\nE,05:00,286\r\n", 1,
             ["warning: exit code 10 is the wrapper's local logon",
              "warning: exit code 20 is the wrapper's BBS call",
              "warning: exit code 30 is the wrapper's fax call",
              "STOPS THE NODE: exit code 255 is the wrapper's Ctrl-C",
              "note: exit codes are 8 bits: the wrapper sees 30"]),
            ("two events at one time", GOOD_CONFIG, "A,02:00,50\r\nB,02:00,60\r\n", 0,
             ["warning: line 1 has the same time: this one fires when KORVEX starts again after that one"]),
            ("a line past the tenth event", GOOD_CONFIG,
             "".join(f"E{n},{n:02d}:00,{40 + n}\r\n" for n in range(1, 12)), 0,
             ['KORVEX.EVT line 11: "E11,11:00,51": not read',
              "warning: past the tenth event: KORVEX reads 10 and never this one"]),
            ("a time that is no time of day", GOOD_CONFIG, "A,25:00,50\r\n", 0,
             ["warning: no time of day: the event never fires"]),
        ]
        for what, config, events, status, said in cases:
            with self.subTest(what):
                run = self.check(config, events)
                self.assertEqual(run.returncode, status, run.stdout + run.stderr)
                self.assertEqual(run.stderr, "")
                for text in said:
                    self.assertIn(text, run.stdout)
                quiet = self.check(config, events, "--quiet")
                self.assertEqual((quiet.returncode, quiet.stdout), (status, ""))

    def test_check_reads_and_changes_nothing(self):
        with open(os.path.join(self.directory, "KORVEX.STS"), "wb") as status:
            status.write(b"3\r\n1\r\n0\r\n")
        os.symlink("/nonexistent/line", os.path.join(self.directory, "COM1"))
        before = sorted(os.listdir(self.directory))
        run = self.check(GOOD_CONFIG, "A,02:00,50\r\n")
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertEqual(sorted(os.listdir(self.directory)), sorted(before + ["KORVEX.CFG", "KORVEX.EVT"]))
        with open(os.path.join(self.directory, "KORVEX.STS"), "rb") as status:
            self.assertEqual(status.read(), b"3\r\n1\r\n0\r\n")
        for arguments in (["--loud"], ["--quiet", "extra"]):
            with self.subTest(arguments=arguments):
                bad = self.check(GOOD_CONFIG, None, *arguments)
                self.assertEqual(bad.returncode, 2)
                self.assertIn("korvex: unknown argument", bad.stderr)

    def test_loop_logs_what_the_check_says_once_per_change(self):
        # A KORVEX that checks with the real one and otherwise terminates at
        # once, twice in a row with the same files.
        stand_in = os.path.join(self.directory, "korvex-once")
        with open(stand_in, "w") as script:
            script.write(f'#!/bin/sh\n[ "$1" = --check ] && exec {korvex_binary()} --check\n'
                         'n=$(($(cat runs 2>/dev/null || echo 0) + 1)); echo $n > runs\n'
                         '[ $n -eq 1 ] && exit 60\nexit 0\n')
        os.chmod(stand_in, 0o755)
        with open(os.path.join(self.directory, "korvex-loop.conf"), "w") as settings:
            settings.write(f"KORVEX={stand_in}\nRETRY_DELAY=0\nSYSLOG=no\n")
        self.check(GOOD_CONFIG.replace("RC=2", "RC=2 "))
        run = subprocess.run(["/bin/sh", LOOP], cwd=self.directory, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(os.path.join(self.directory, "korvex-loop.log")) as log:
            text = log.read()
        self.assertEqual(text.count('korvex-loop: check: KORVEX.CFG line 6: "RC=2 "'), 1, text)
        self.assertIn("korvex-loop: check: STOPS THE NODE: KORVEX.CFG: the rings to answer on read as 0", text)
        self.assertIn("korvex --check finds something in KORVEX.CFG or KORVEX.EVT that would stop the node", text)


class StartUpRefusals(KorvexTestCase):

    def setUp(self):
        require_binary(self)

    def test_port_that_reads_as_0_names_its_line_in_the_start_up_failure(self):
        for config, expected in (
                (["CM = 1", "MI=ATZ"], 'no port: KORVEX.CFG line 1, "CM = 1", reads as port 0'),
                (["MI=ATZ"], "no port: KORVEX.CFG has no CM line")):
            with self.subTest(config=config):
                session = Korvex(self, config=config).start()
                self.assertEqual(session.wait_exit(), 0)
                self.assertIn(f"korvex: start-up failed: {expected}", session.stderr_text())
                self.assertNotIn("65536", session.stderr_text())
                self.assertEqual(session.modem.received, b"", "the line was used")

    def test_no_terminal_is_refused_before_the_line_or_a_file_is_touched(self):
        directory = os.path.realpath(tempfile.mkdtemp(prefix="korvex-headless-"))
        self.addCleanup(shutil.rmtree, directory, ignore_errors=True)
        with open(os.path.join(directory, "KORVEX.CFG"), "w", newline="") as config:
            config.write("CM=1\r\nMI=ATZ\r\nRC=2\r\n")
        modem = Modem(directory)
        self.addCleanup(modem.close)
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        output = open(os.path.join(directory + ".out"), "w+b")
        self.addCleanup(output.close)
        self.addCleanup(os.unlink, output.name)
        for where, stdin, stdout in (("standard input and output", subprocess.DEVNULL, output),
                                     ("standard input", subprocess.DEVNULL, slave),
                                     ("standard output", slave, output)):
            with self.subTest(where):
                run = subprocess.run([korvex_binary()], cwd=directory, stdin=stdin, stdout=stdout,
                                     stderr=subprocess.PIPE, timeout=TIMEOUT,
                                     env=dict(os.environ, TERM="xterm-256color"))
                self.assertEqual(run.returncode, 0)
                self.assertTrue(run.stderr.decode().startswith(
                    f"korvex: start-up failed: no terminal on {where}: "), run.stderr)
                self.assertEqual(sorted(os.listdir(directory)), ["COM1", "KORVEX.CFG"], "a file was written")
                self.assertEqual(os.read(modem.master, 4096) if _waiting(modem.master) else b"", b"")
        # Told to, it runs without one: it opens the line and greets the modem.
        process = subprocess.Popen([korvex_binary(), "--no-terminal"], cwd=directory,
                                   stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.PIPE,
                                   env=dict(os.environ, TERM="xterm-256color"))
        self.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait()))
        received = b""
        deadline = time.monotonic() + TIMEOUT
        while b"ATZ" not in received:
            self.assertLess(time.monotonic(), deadline, f"no init string: {received!r}")
            if _waiting(modem.master):
                received += os.read(modem.master, 4096)
        self.assertIsNone(process.poll(), "it ended with no terminal")
        self.assertEqual(process.stderr.read1(4096) if _waiting(process.stderr.fileno()) else b"", b"")
        process.terminate()
        process.wait(timeout=TIMEOUT)
        process.stderr.close()


def _waiting(fd: int) -> bool:
    import select
    return bool(select.select([fd], [], [], 0.05)[0])


if __name__ == "__main__":
    unittest.main()
