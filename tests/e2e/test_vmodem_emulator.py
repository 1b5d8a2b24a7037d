"""The virtual modem's emulator face: a line reached by an emulator's
null-modem serial port over TCP (DOSBox's nullmodem, transparent:0), played
here by a Python port: the hand-off from the pty, the control lines both
ways, AT commands on the face, a stray connection, an emulator without
control lines, and the option's errors."""

import shutil
import subprocess
import tempfile
import time
import unittest

from emulator_kit import NullModemPort, emulator_port
from test_vmodem_kit import TIMEOUT, Caller, LineProgram, VirtualModem, answered_call, negotiated, vmodem_binary

EMULATOR = ("--emulator", "COM1=127.0.0.1:0")


class HandOff(unittest.TestCase):

    def test_the_emulator_finds_the_call_up_with_what_the_caller_typed_meanwhile(self):
        modem = VirtualModem(self, args=EMULATOR)
        line, caller = answered_call(self, modem)
        negotiated(caller, line)
        line.close(hupcl=False)  # KORVEX hands the call over
        caller.send(b"typed in the gap \xff")
        port = NullModemPort(self, emulator_port(modem))
        # DSR is the carrier: up at once, the call being connected.
        port.wait_lines(cts=True, dsr=True)
        # Nothing comes while the program has not raised RTS.
        self.assertEqual(port.quiet_for(0.5), b"")
        port.set_lines(rts=True, dtr=True)
        port.expect(b"typed in the gap \xff")
        port.write(b"Welcome \xff to the BBS\r\n")
        caller.expect(b"Welcome \xff to the BBS\r\n")
        # The program drops DTR: the call ends, what it wrote first arrives.
        port.write(b"Goodbye!\r\n")
        port.set_lines(rts=True, dtr=False)
        caller.expect(b"Goodbye!\r\n")
        caller.expect_end()
        port.wait_lines(dsr=False)
        modem.wait_log(rb"call on COM1 from .*: answered on ring 1, .* \(hung up: ")
        self.assertFalse(port.ended, "the emulator's connection outlives the call")

    def test_a_callers_break_reaches_the_emulator(self):
        modem = VirtualModem(self, args=EMULATOR)
        line, caller = answered_call(self, modem)
        negotiated(caller, line)
        line.close(hupcl=False)
        port = NullModemPort(self, emulator_port(modem))
        port.set_lines(rts=True, dtr=True)
        port.wait_lines(cts=True, dsr=True)
        caller.send_raw(b"before\xff\xf3after")  # telnet's BRK between the two
        port.expect(b"beforeafter")
        deadline = time.monotonic() + TIMEOUT
        while port.breaks == 0 and time.monotonic() < deadline:
            port._read_once(0.1)
        self.assertEqual(port.breaks, 1, port.statuses)

    def test_caller_leaving_gives_no_carrier_then_drops_dsr(self):
        modem = VirtualModem(self, args=EMULATOR)
        line, caller = answered_call(self, modem)
        line.close(hupcl=False)
        port = NullModemPort(self, emulator_port(modem))
        port.set_lines(rts=True, dtr=True)
        port.wait_lines(dsr=True)
        caller.close()
        port.expect(b"NO CARRIER\r\n")
        port.wait_lines(dsr=False)
        modem.wait_log(rb"\(the caller left\)")

    def test_closing_the_emulators_connection_hangs_up(self):
        modem = VirtualModem(self, args=EMULATOR)
        line, caller = answered_call(self, modem)
        line.close(hupcl=False)
        port = NullModemPort(self, emulator_port(modem))
        port.set_lines(rts=True, dtr=True)
        port.wait_lines(dsr=True)
        port.write(b"last words")
        port.close()
        caller.expect(b"last words")
        caller.expect_end()
        modem.wait_log(rb"emulator on COM1 disconnected")

    def test_dtr_low_from_the_start_is_no_hang_up(self):
        # DOSBox connects with DTR low before the program opens the port.
        modem = VirtualModem(self, args=EMULATOR)
        line, caller = answered_call(self, modem)
        line.close(hupcl=False)
        port = NullModemPort(self, emulator_port(modem))
        port.set_lines(rts=False, dtr=False)
        port.wait_lines(dsr=True)
        time.sleep(0.5)
        caller.send(b"still here")
        port.set_lines(rts=True, dtr=True)
        port.expect(b"still here")


class TwoNodes(unittest.TestCase):

    def test_each_line_hands_its_call_to_its_own_emulator(self):
        links = ("node1/COM1", "node2/COM1")
        modem = VirtualModem(self, links=links,
                             args=("--emulator", "node1/COM1=127.0.0.1:0", "--emulator", "node2/COM1=127.0.0.1:0"))
        ports = {link: emulator_port(modem, link) for link in links}
        self.assertNotEqual(ports[links[0]], ports[links[1]])
        calls = []
        for link in links:
            # KORVEX on each node answers the first free line's caller and hands it over.
            line = LineProgram(self, modem.path(link))
            line.command("ATE0")
            caller = Caller(self, modem.port)
            line.expect(b"RING")
            line.write(b"ATA\r")
            line.expect_regex(rb"CONNECT \d+\r\n")
            negotiated(caller, line)
            line.close(hupcl=False)
            port = NullModemPort(self, ports[link])
            port.set_lines(rts=True, dtr=True)
            port.wait_lines(dsr=True)
            calls.append((caller, port))
        for n, (caller, port) in enumerate(calls):
            caller.send(b"to node %d" % (n + 1))
            port.expect(b"to node %d" % (n + 1))
            port.write(b"from node %d" % (n + 1))
            caller.expect(b"from node %d" % (n + 1))
        # Node 1's BBS hangs up; node 2's call goes on.
        calls[0][1].set_lines(rts=True, dtr=False)
        calls[0][0].expect_end()
        calls[1][0].send(b"still up")
        calls[1][1].expect(b"still up")
        self.assertEqual(calls[1][1].quiet_for(0.3), b"")
        self.assertTrue(calls[1][1].dsr)


class FlowControl(unittest.TestCase):

    def test_rts_down_holds_the_data_and_none_is_lost(self):
        modem = VirtualModem(self, args=EMULATOR + ("--speed", "115200"))
        line, caller = answered_call(self, modem, caller_options={"telnet": True})
        negotiated(caller, line)
        line.close(hupcl=False)
        port = NullModemPort(self, emulator_port(modem))
        port.set_lines(rts=True, dtr=True)
        port.wait_lines(dsr=True)
        burst = bytes(range(256)) * 256  # 64 KiB, every byte value
        caller.send(burst)
        received = b""
        for _ in range(4):
            port.expect(b"", timeout=0.1)
            deadline = time.monotonic() + TIMEOUT
            while len(port.buffer) < 4096 and time.monotonic() < deadline:
                port._read_once(0.1)
            # The program's buffer is full: RTS down, and after what was on
            # its way, nothing more comes until it is raised again.
            port.set_lines(rts=False, dtr=True)
            port.quiet_for(0.3)
            received += port.buffer
            port.buffer = b""
            self.assertEqual(port.quiet_for(0.5), b"", "data came with RTS down")
            port.set_lines(rts=True, dtr=True)
        deadline = time.monotonic() + TIMEOUT
        while len(received) + len(port.buffer) < len(burst) and time.monotonic() < deadline:
            port._read_once(0.2)
        received += port.buffer
        self.assertEqual(len(received), len(burst))
        self.assertEqual(received, burst)

    def test_the_emulator_is_paced_at_the_line_speed(self):
        modem = VirtualModem(self, args=EMULATOR + ("--speed", "9600"))
        line, caller = answered_call(self, modem)
        negotiated(caller, line)
        line.close(hupcl=False)
        port = NullModemPort(self, emulator_port(modem))
        port.set_lines(rts=True, dtr=True)
        port.wait_lines(dsr=True)
        caller.send(b"x" * 2880)  # three seconds at 960 characters a second
        started = time.monotonic()
        port.expect(b"x" * 2880)
        self.assertGreater(time.monotonic() - started, 2.0)


class CommandsOnTheFace(unittest.TestCase):

    def test_a_dos_program_answers_a_ring_itself(self):
        modem = VirtualModem(self, args=EMULATOR)
        port = NullModemPort(self, emulator_port(modem))
        port.set_lines(rts=True, dtr=True)
        port.wait_lines(cts=True, dsr=False)  # DSR down: no call yet
        port.write(b"ATE0\r")
        port.expect(b"OK\r\n")
        caller = Caller(self, modem.port)
        port.expect(b"RING\r\n")
        port.write(b"ATA\r")
        port.expect(b"CONNECT 33600\r\n")
        port.wait_lines(dsr=True)
        port.write(b"hello caller")
        caller.expect(b"hello caller")
        caller.send(b"hello bbs")
        port.expect(b"hello bbs")
        port.set_lines(rts=True, dtr=False)  # the BBS hangs up
        caller.expect_end()
        port.wait_lines(dsr=False)
        # The line serves the next caller.
        port.set_lines(rts=True, dtr=True)
        Caller(self, modem.port)
        port.expect(b"RING\r\n")

    def test_results_before_the_program_opened_the_port_are_dropped(self):
        modem = VirtualModem(self, args=EMULATOR)
        port = NullModemPort(self, emulator_port(modem))
        caller = Caller(self, modem.port)
        time.sleep(0.5)  # a RING while DTR is down
        self.assertEqual(port.quiet_for(0.3), b"")
        caller.close()
        time.sleep(0.3)
        port.set_lines(rts=True, dtr=True)
        port.write(b"AT\r")
        self.assertEqual(port.expect(b"OK\r\n"), b"AT\r\r\nOK\r\n")


class StrayConnections(unittest.TestCase):

    def test_a_stray_emulator_is_refused_and_the_call_goes_on(self):
        modem = VirtualModem(self, args=EMULATOR)
        line, caller = answered_call(self, modem)
        negotiated(caller, line)
        # The call is up on the pty: an emulator has no business there.
        stray = NullModemPort(self, emulator_port(modem))
        stray.expect_end()
        modem.wait_log(rb"emulator on COM1: refused 127\.0\.0\.1 port \d+: the line is open on its pty")
        caller.send(b"to the pty")
        line.expect(b"to the pty")
        line.close(hupcl=False)
        port = NullModemPort(self, emulator_port(modem))
        port.set_lines(rts=True, dtr=True)
        port.wait_lines(dsr=True)
        # A second emulator while one has the line.
        second = NullModemPort(self, emulator_port(modem))
        second.expect_end()
        modem.wait_log(rb"refused 127\.0\.0\.1 port \d+: another emulator is connected")
        caller.send(b"to the emulator")
        port.expect(b"to the emulator")
        port.write(b"back")
        caller.expect(b"back")


    def test_an_emulator_is_refused_while_a_program_waits_on_the_pty(self):
        modem = VirtualModem(self, args=EMULATOR)
        line = LineProgram(self, modem.path("COM1"))
        line.command("ATE0")
        stray = NullModemPort(self, emulator_port(modem))
        stray.expect_end()
        modem.wait_log(rb"refused 127\.0\.0\.1 port \d+: the line is open on its pty")
        # The results stay the pty's, and a caller rings there.
        self.assertEqual(line.command("AT"), b"\r\nOK\r\n")
        Caller(self, modem.port)
        line.expect(b"RING")


class WithoutControlLines(unittest.TestCase):

    def test_a_transparent_emulator_gets_data_both_ways_unchanged(self):
        modem = VirtualModem(self, args=EMULATOR)
        line, caller = answered_call(self, modem)
        negotiated(caller, line)
        line.close(hupcl=False)
        port = NullModemPort(self, emulator_port(modem), lines=False)
        caller.send(b"raw \xff bytes")
        port.expect(b"raw \xff bytes")  # no status, 0xFF not doubled
        port.write(b"\xff\x03 back")
        caller.expect(b"\xff\x03 back")


class Options(unittest.TestCase):

    def test_bad_emulator_options_are_refused(self):
        for args, message in ((("--emulator", "COM1"), "LINK=[ADDR:]PORT"),
                              (("--emulator", "=2424"), "LINK=[ADDR:]PORT"),
                              (("--emulator", "COM1=localhost:1"), "bad address"),
                              (("--emulator", "COM2=2424"), "no such LINK")):
            with self.subTest(args):
                directory = tempfile.mkdtemp(prefix="vmodem-e2e-")
                self.addCleanup(shutil.rmtree, directory, True)
                ended = subprocess.run([vmodem_binary(), "--listen", "127.0.0.1:0", *args, "COM1"],
                                       capture_output=True, text=True, timeout=TIMEOUT, cwd=directory)
                self.assertNotEqual(ended.returncode, 0, ended.stderr)
                self.assertIn(message, ended.stderr)

    def test_an_emulator_face_without_callers_is_refused(self):
        for args, message in ((("--emulator", "COM1=2424", "COM1"), "needs callers"),
                              (("--script", "calls.vms", "--emulator", "COM1=2424", "COM1"), "--web or --emulator")):
            with self.subTest(args):
                ended = subprocess.run([vmodem_binary(), *args], capture_output=True, text=True, timeout=TIMEOUT,
                                       cwd="/", stdin=subprocess.DEVNULL)
                self.assertEqual(ended.returncode, 2, ended.stderr)
                self.assertIn(message, ended.stderr)


if __name__ == "__main__":
    unittest.main()
