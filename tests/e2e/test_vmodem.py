"""The virtual modem of tools/ (the demonstration's line) with KORVEX on it."""

import os
import subprocess
import unittest

from harness import DEFAULT_CONFIG, TIMEOUT, KorvexTestCase
from test_vmodem_kit import Caller, LineProgram
from test_vmodem_kit import VirtualModem as ModemProcess
from test_vmodem_ssh import SshClient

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


class KorvexOnTheModem(KorvexTestCase):
    """KORVEX itself on a line of the virtual modem, a telnet caller on loopback."""

    def test_caller_id_on_still_answers_on_ring_two_and_the_call_survives_the_hand_off(self):
        config = dict(DEFAULT_CONFIG, MI="AT+VCID=1")
        session = self.run_korvex(modem=False, start=False, config=config)
        modem = ModemProcess(self, directory=session.directory)
        session.start()
        session.wait_main_screen()
        caller = Caller(self, modem.port)
        self.assert_exit(session, 20, timeout=TIMEOUT + 10)
        self.assertEqual(session.read_file("BBSEXE.BAT"), b"RUNBBS 33600 -p1\r\n")
        caller.send(b"keys typed during the hand-off")
        bbs = LineProgram(self, modem.path("COM1"))
        bbs.expect(b"keys typed during the hand-off")
        bbs.write(b"stand-in BBS here")
        caller.expect(b"stand-in BBS here")
        bbs.close(hupcl=True)
        caller.expect_end()
        modem.wait_log(rb"call on COM1 from 127\.0\.0\.1 port \d+: answered on ring 2")

    def test_caller_leaving_mid_session_hangs_up_the_bbs_and_the_next_korvex_answers_again(self):
        first = self.run_korvex(modem=False, start=False)
        modem = ModemProcess(self, directory=first.directory)
        first.start()
        first.wait_main_screen()
        caller = Caller(self, modem.port)
        self.assert_exit(first, 20, timeout=TIMEOUT + 10)
        bbs = LineProgram(self, modem.path("COM1"))
        caller.send(b"hello BBS")
        bbs.expect(b"hello BBS")
        caller.close()
        bbs.expect(b"NO CARRIER\r\n")
        bbs.expect_end()  # end of file: the carrier dropped
        bbs.close()
        # The next KORVEX on the node opens the line by its name: the fresh pty.
        second = self.run_korvex(modem=False, start=False)
        os.symlink(modem.path("COM1"), second.path("COM1"))
        second.start()
        second.wait_main_screen()
        Caller(self, modem.port)
        self.assert_exit(second, 20, timeout=TIMEOUT + 10)
        self.assertEqual(second.read_file("BBSEXE.BAT"), b"RUNBBS 33600 -p1\r\n")

    def test_ssh_caller_reaches_the_bbs_through_korvex_and_its_hang_up_ends_the_session(self):
        session = self.run_korvex(modem=False, start=False)
        modem = ModemProcess(self, directory=session.directory,
                             args=["--ssh", "127.0.0.1:0", "--host-key", session.path("host-key")])
        session.start()
        session.wait_main_screen()
        client = SshClient(self, modem.ssh_port, session.path("known_hosts"), user="guest")
        self.assert_exit(session, 20, timeout=TIMEOUT + 10)
        self.assertEqual(session.read_file("BBSEXE.BAT"), b"RUNBBS 33600 -p1\r\n")
        client.send(b"guest keys")
        bbs = LineProgram(self, modem.path("COM1"))
        bbs.expect(b"guest keys")
        bbs.write(b"Bye from the BBS\r\n")
        bbs.close(hupcl=True)
        client.expect(b"Bye from the BBS\r\n")
        client.expect(b"NO CARRIER")
        client.expect_end()
        modem.wait_log(rb"call on COM1 from guest@127\.0\.0\.1 \(ssh\): answered on ring 2")

    def test_two_callers_through_one_port_reach_two_nodes_and_a_third_is_busy(self):
        nodes = [self.run_korvex(modem=False, start=False) for _ in range(2)]
        links = tuple(node.path("COM1") for node in nodes)
        modem = ModemProcess(self, links=links, args=["--per-address", "5"])
        for node in nodes:
            node.start()
            node.wait_main_screen()
        first = Caller(self, modem.port)
        self.assert_exit(nodes[0], 20, timeout=TIMEOUT + 10)
        second = Caller(self, modem.port)
        self.assert_exit(nodes[1], 20, timeout=TIMEOUT + 10)
        third = Caller(self, modem.port)
        third.expect(b"All lines are busy")
        third.expect_end()
        bbs = [LineProgram(self, link) for link in links]
        first.send(b"caller one")
        second.send(b"caller two")
        bbs[0].expect(b"caller one")
        bbs[1].expect(b"caller two")
        bbs[1].write(b"node two here")
        second.expect(b"node two here")
        self.assertEqual(first.quiet_for(0.3), b"")
        for line in bbs:
            line.close(hupcl=True)
        first.expect_end()
        second.expect_end()
        modem.wait_log(rb"call on " + links[0].encode() + rb" from 127\.0\.0\.1 port \d+: answered on ring 2")
        modem.wait_log(rb"call on " + links[1].encode() + rb" from 127\.0\.0\.1 port \d+: answered on ring 2")


if __name__ == "__main__":
    unittest.main()
