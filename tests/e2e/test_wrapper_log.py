"""scripts/korvex-loop's own log, its system log lines and its arguments,
over the stand-in KORVEX of test_wrapper.py that plays a planned series of
exits."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import TIMEOUT
from test_wrapper import FAKE_KORVEX, LOOP, RECORDER, START_UP_FAILED, Run

# Stands in for logger: each call's words and standard input, noted.
FAKE_LOGGER = """#!/bin/sh
{ printf '%s|' "$@"; [ -t 0 ] || cat; echo; } >> "$LOGGER_RECORD"
"""
STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d "


class LoopLog(unittest.TestCase):

    def setUp(self):
        self.directory = os.path.realpath(tempfile.mkdtemp(prefix="korvex-loop-log-"))
        self.addCleanup(shutil.rmtree, self.directory, ignore_errors=True)
        self.bin = os.path.join(self.directory, "bin")
        os.mkdir(self.bin)
        os.mkdir(self.path("plan"))
        self.korvex = self.program("korvex", FAKE_KORVEX)
        self.program("RUNBBS", RECORDER + "exit 3\n")
        self.program("logger", FAKE_LOGGER)
        self.logger_record = self.path("logger.record")

    def path(self, name: str) -> str:
        return os.path.join(self.directory, name)

    def write(self, name: str, content: str) -> None:
        with open(self.path(name), "w", newline="") as file:
            file.write(content)

    def read(self, name: str) -> str:
        with open(self.path(name), encoding="latin-1") as file:
            return file.read()

    def program(self, name: str, text: str) -> str:
        path = os.path.join(self.bin, name)
        with open(path, "w") as file:
            file.write(text)
        os.chmod(path, 0o755)
        return path

    def plan(self, *runs):
        for number, (code, stderr, bat) in enumerate(runs, start=1):
            self.write(f"plan/{number}.code", str(code))
            if stderr:
                self.write(f"plan/{number}.err", stderr)
            if bat is not None:
                self.write(f"plan/{number}.bat", bat)

    def loop(self, *arguments: str) -> Run:
        environment = dict(os.environ, KORVEX=self.korvex, LOGGER_RECORD=self.logger_record,
                           PATH=self.bin + os.pathsep + "/usr/bin:/bin")
        completed = subprocess.run(["/bin/sh", LOOP, *arguments], cwd=self.directory,
                                   env=environment, stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=TIMEOUT)
        return Run(completed, self.directory)

    def test_every_line_goes_to_the_loop_log_and_the_system_log(self):
        self.write("korvex-loop.conf", "RETRY_DELAY=0\nBOGUS=1\n")
        self.plan((0, START_UP_FAILED, None), (20, "", "RUNBBS 2400 -p1\r\n"), (0, "", None))
        run = self.loop()
        self.assertEqual(run.code, 0, run.stderr)
        log = self.read("korvex-loop.log").splitlines()
        expected = [
            "korvex-loop: korvex-loop.conf line 2 is not a setting and is ignored: BOGUS=1",
            START_UP_FAILED.strip(),
            "korvex-loop: KORVEX could not start; trying again in 0 s (Ctrl-C ends the loop)",
            "korvex-loop: BBS call: running RUNBBS 2400 -p1",
            r"korvex-loop: the BBS ended with code 3 after \d+ s",
            "korvex-loop: the BBS call is over; the line is not hung up: no COMn for KORVEX.CFG's CM in the node directory",
            "korvex-loop: KORVEX terminated; the loop ends",
        ]
        self.assertEqual(len(log), len(expected), log)
        for line, pattern in zip(log, expected):
            self.assertRegex(line, "^" + STAMP + (pattern if "\\d" in pattern else re.escape(pattern)) + "$")
        # What the loop says is on its standard error as well, unstamped.
        self.assertIn("korvex-loop: KORVEX terminated; the loop ends\n", run.stderr)
        node = os.path.basename(self.directory)
        record = self.read("logger.record")
        self.assertIn(f"-t|korvex-loop|--|{node}: BBS call: running RUNBBS 2400 -p1|", record)
        self.assertIn(f"-t|korvex-loop|{node}: {START_UP_FAILED.strip()}\n", record)

    def test_the_line_hung_up_after_a_call_is_found_as_korvex_finds_it(self):
        # The port number as KORVEX reads it (decimal or $ and hexadecimal),
        # the link in any case of letters, and no device but that link.
        import pty
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        device = os.ttyname(slave)
        for setting, link, found in (("CM=$1", "COM1", True), ("CM=01", "com1", True),
                                     ("CM=1 ", "COM1", False), ("CM=2", "COM1", False)):
            with self.subTest(setting=setting, link=link):
                for name in ("COM1", "com1"):
                    if os.path.lexists(self.path(name)):
                        os.unlink(self.path(name))
                os.symlink(device, self.path(link))
                self.write("KORVEX.CFG", setting + "\r\n")
                self.write("korvex-loop.conf", "RETRY_DELAY=0\nSYSLOG=no\n")
                for left in ("korvex-loop.log", "runs", "BBSEXE.BAT"):
                    if os.path.exists(self.path(left)):
                        os.unlink(self.path(left))
                self.plan((20, "", "RUNBBS 2400 -p1\r\n"), (0, "", None))
                run = self.loop()
                self.assertEqual(run.code, 0, run.stderr)
                log = self.read("korvex-loop.log")
                if found:
                    self.assertIn(f"the line {link} is hung up (DTR dropped)", log)
                else:
                    self.assertIn("the line is not hung up: no COMn for KORVEX.CFG's CM", log)
                    self.assertNotIn("/dev/ttyS", log)

    def test_loop_log_and_system_log_follow_their_settings(self):
        elsewhere = os.path.join(self.directory, "logs")
        os.mkdir(elsewhere)
        cases = [
            ("a file in the node", "LOOP_LOG=node.log\n", self.path("node.log"), True),
            ("a path", f"LOOP_LOG={elsewhere}/loop.log\nSYSLOG=no\n", os.path.join(elsewhere, "loop.log"), False),
            ("none", "LOOP_LOG=none\n", None, True),
        ]
        for what, settings, log, syslog in cases:
            with self.subTest(what):
                for name in ("runs", "logger.record", "korvex-loop.log"):
                    if os.path.exists(self.path(name)):
                        os.unlink(self.path(name))
                self.write("korvex-loop.conf", settings)
                self.plan((0, "", None))
                run = self.loop()
                self.assertEqual(run.code, 0, run.stderr)
                if log:
                    with open(log) as file:
                        self.assertRegex(file.read(), STAMP + "korvex-loop: KORVEX terminated")
                self.assertFalse(os.path.exists(self.path("korvex-loop.log")) and log != self.path("korvex-loop.log"))
                self.assertEqual(os.path.exists(self.logger_record), syslog)

    def test_unwritable_loop_log_is_said_and_the_loop_runs(self):
        self.write("korvex-loop.conf", "LOOP_LOG=no-such-directory/loop.log\n")
        self.plan((0, "", None))
        run = self.loop()
        self.assertEqual(run.code, 0, run.stderr)
        self.assertIn("cannot write the loop's log " + self.path("no-such-directory/loop.log"), run.stderr)
        self.assertIn("KORVEX terminated; the loop ends", run.stderr)

    def test_bbsexe_bat_left_from_an_earlier_call_is_not_run(self):
        # The second call's BBSEXE.BAT could not be written (a full disk):
        # the first call's is still there.
        self.write("korvex-loop.conf", "RETRY_DELAY=0\n")
        self.plan((20, "", "RUNBBS 2400 -p1\r\n"), (20, "korvex: BBSEXE.BAT not written\n", None), (0, "", None))
        run = self.loop()
        self.assertEqual(run.code, 0, run.stderr)
        self.assertEqual(run.runs, 3)
        self.assertEqual(run.stderr.count("BBS call: running RUNBBS"), 1, run.stderr)
        self.assertIn("BBSEXE.BAT was not written for it", run.stderr)
        self.assertEqual(run.stderr.count("the BBS call is over"), 2, run.stderr)

    def test_loop_started_with_standard_input_closed_runs(self):
        self.write("korvex-loop.conf", "SYSLOG=no\n")
        self.plan((0, "", None))
        environment = dict(os.environ, KORVEX=self.korvex, PATH=self.bin + os.pathsep + "/usr/bin:/bin")
        completed = subprocess.run(["/bin/sh", "-c", f'exec /bin/sh "{LOOP}" <&-'], cwd=self.directory,
                                   env=environment, capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        self.assertIn("KORVEX terminated; the loop ends", completed.stderr)

    def test_help_version_and_unknown_options(self):
        cases = [
            (["--help"], 0, "usage: korvex-loop [NODE-DIRECTORY]", "stdout"),
            (["-h"], 0, "usage: korvex-loop", "stdout"),
            (["--version"], 0, "korvex-loop ", "stdout"),
            (["--bogus"], 2, "korvex-loop: unknown option --bogus", "stderr"),
            (["-x", "dir"], 2, "unknown option -x", "stderr"),
            (["--help", "extra"], 2, "usage:", "stderr"),
            (["a", "b"], 2, "usage:", "stderr"),
        ]
        for arguments, code, text, stream in cases:
            with self.subTest(arguments=arguments):
                completed = subprocess.run(["/bin/sh", LOOP, *arguments], cwd=self.directory,
                                           capture_output=True, text=True, timeout=TIMEOUT)
                self.assertEqual(completed.returncode, code, completed.stderr)
                self.assertIn(text, getattr(completed, stream))
                self.assertFalse(os.path.exists(self.path("runs")), "KORVEX was started")
        # A directory whose name starts with "-" is reached after "--".
        os.mkdir(self.path("-node"))
        run = self.loop("--", "-node")
        self.assertIn("KORVEX terminated", run.stderr)


if __name__ == "__main__":
    unittest.main()
