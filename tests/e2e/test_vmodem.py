"""The virtual modem of tools/ (the demonstration's line) with KORVEX on it."""

import os
import subprocess
import unittest

from harness import TIMEOUT, KorvexTestCase

SCRIPT = """# a caller rings twice and connects at 2400
expect ATZ
send RING
send RING
expect ATA
send CONNECT 2400
wait 30
"""


def vmodem_binary():
    path = os.environ.get("VMODEM_BIN")
    if not path:
        here = os.path.dirname(os.path.abspath(__file__))
        path = os.path.join(here, "..", "..", "build", "tools", "vmodem")
    return os.path.abspath(path)


class VirtualModem(KorvexTestCase):

    def test_scripted_call_on_the_virtual_modem_is_handed_to_the_bbs(self):
        if not os.access(vmodem_binary(), os.X_OK):
            self.fail(f"no vmodem at {vmodem_binary()} (set VMODEM_BIN)")
        session = self.run_korvex(modem=False, start=False)
        session.write_file("call.txt", SCRIPT)
        modem = subprocess.Popen([vmodem_binary(), "--script", "call.txt", "COM1"],
                                 cwd=session.directory, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: modem.poll() is None and (modem.kill(), modem.wait()))
        first = modem.stdout.readline().decode()
        self.assertIn("linked as COM1", first)
        self.assertTrue(os.path.islink(session.path("COM1")))
        session.start()
        self.assert_exit(session, 20)
        self.assertEqual(session.read_file("BBSEXE.BAT"), b"RUNBBS 2400 -p1\r\n")
        modem.terminate()
        modem.wait(timeout=TIMEOUT)
        transcript = modem.stdout.read().decode()
        self.assertIn("<- ATZ", transcript)
        self.assertIn("<- ATA", transcript)
        self.assertFalse(os.path.lexists(session.path("COM1")), "vmodem left its link")


if __name__ == "__main__":
    unittest.main()
