"""The wrapper loop and the stand-in BBS on a terminal that has stopped
reading, and the stand-in BBS interrupted by Ctrl-C: nothing hangs, nothing
prints a traceback."""

import fcntl
import os
import select
import shutil
import subprocess
import tempfile
import termios
import time
import unittest

from harness import TIMEOUT
from test_wrapper import FAKE_KORVEX, LOOP
from test_wrapper_kit import EXAMPLES, STAND_INS


def become_terminal_owner() -> None:
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class StoppedTerminal(unittest.TestCase):

    def setUp(self):
        self.directory = os.path.realpath(tempfile.mkdtemp(prefix="korvex-stopped-"))
        self.addCleanup(shutil.rmtree, self.directory, ignore_errors=True)
        self.master, self.slave = os.openpty()
        self.addCleanup(os.close, self.master)
        self.addCleanup(os.close, self.slave)

    def test_loop_goes_on_when_its_terminal_reads_nothing(self):
        # KORVEX says far more on stderr than a terminal holds, and nobody
        # reads the terminal: the loop must still end, losing screen lines
        # but none of its log.
        os.mkdir(os.path.join(self.directory, "plan"))
        with open(os.path.join(self.directory, "plan", "1.err"), "w") as errors:
            errors.write("".join(f"korvex: note {n} " + "x" * 100 + "\n" for n in range(3000)))
        korvex = os.path.join(self.directory, "korvex")
        with open(korvex, "w") as program:
            program.write(FAKE_KORVEX)
        os.chmod(korvex, 0o755)
        with open(os.path.join(self.directory, "korvex-loop.conf"), "w") as settings:
            settings.write(f"KORVEX={korvex}\nSYSLOG=no\n")
        termios.tcflow(self.slave, termios.TCOOFF)
        loop = subprocess.Popen(["/bin/sh", LOOP], cwd=self.directory, stdin=self.slave,
                                stdout=self.slave, stderr=self.slave, start_new_session=True,
                                preexec_fn=become_terminal_owner)
        self.addCleanup(lambda: loop.poll() is None and (loop.kill(), loop.wait()))
        self.assertEqual(loop.wait(timeout=TIMEOUT), 0)
        with open(os.path.join(self.directory, "korvex-loop.log")) as log:
            text = log.read()
        self.assertIn("korvex: note 2999 ", text)
        self.assertIn("korvex-loop: KORVEX terminated; the loop ends", text)

    def test_stand_in_bbs_interrupted_by_ctrl_c_ends_without_a_traceback(self):
        # Ctrl-C at the local logon's prompt ends it as a program ends, with
        # a line that says so.
        for name in STAND_INS:
            shutil.copy(os.path.join(EXAMPLES, name), self.directory)
        bbs = subprocess.Popen(["/usr/bin/python3", "demo-bbs", "--local"], cwd=self.directory,
                               stdin=self.slave, stdout=self.slave, stderr=self.slave,
                               start_new_session=True, preexec_fn=become_terminal_owner)
        self.addCleanup(lambda: bbs.poll() is None and (bbs.kill(), bbs.wait()))
        shown = self.read_until(b"press Enter: ")
        os.write(self.master, b"\x03")
        self.assertEqual(bbs.wait(timeout=TIMEOUT), 130)
        shown += self.read_available()
        self.assertNotIn(b"Traceback", shown)
        self.assertIn(b"demo-bbs: interrupted (Ctrl-C)", shown)

    def read_until(self, text: bytes) -> bytes:
        shown = b""
        deadline = time.monotonic() + TIMEOUT
        while text not in shown:
            self.assertLess(time.monotonic(), deadline, shown)
            if select.select([self.master], [], [], 0.1)[0]:
                shown += os.read(self.master, 4096)
        return shown

    def read_available(self) -> bytes:
        shown = b""
        while select.select([self.master], [], [], 0.3)[0]:
            try:
                shown += os.read(self.master, 4096)
            except OSError:
                break
        return shown


if __name__ == "__main__":
    unittest.main()
