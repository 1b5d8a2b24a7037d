"""The virtual modem's calls end to end: AT commands on a line, telnet
callers on loopback, rings, answers, the escape, busy callers, the end of a
call, the hand-off rule and the carrier drop."""

import os
import re
import signal
import socket
import subprocess
import sys
import time
import unittest

from test_vmodem_kit import (BINARY, DO, ECHO, IAC, SB, SE, SGA, TIMEOUT, WILL, WONT, Caller, LineProgram,
                             VirtualModem, answered_call, faketime_environment, negotiated, set_clock_offset,
                             vmodem_binary)


class CommandMode(unittest.TestCase):

    def test_commands_and_result_codes_through_the_line(self):
        modem = VirtualModem(self, listen=True)
        line = LineProgram(self, modem.path("COM1"))
        line.write(b"AT\r")
        self.assertEqual(line.expect(b"OK\r\n"), b"AT\r\r\nOK\r\n")  # echo is on at first
        line.write(b"ATE0V1S0=0\r")
        line.expect(b"OK\r\n")
        line.write(b"ATI\r")
        self.assertEqual(line.expect(b"OK\r\n"), b"\r\nkorvex-vmodem 1.0\r\n\r\nOK\r\n")
        line.write(b"ATS7=45S7?\r")
        self.assertEqual(line.expect(b"OK\r\n"), b"\r\n045\r\n\r\nOK\r\n")
        line.write(b"ATQ0X4&C1\r")
        line.expect(b"\r\nOK\r\n")
        line.write(b"ATJ\r")
        self.assertEqual(line.expect(b"ERROR\r\n"), b"\r\nERROR\r\n")
        line.write(b"ATV0\r")
        self.assertEqual(line.expect(b"0\r"), b"0\r")
        line.write(b"ATJ\r")
        self.assertEqual(line.expect(b"4\r"), b"4\r")
        line.write(b"ATA\r")
        self.assertEqual(line.expect(b"3\r"), b"3\r")  # no call: NO CARRIER
        line.write(b"ATZ\r")
        self.assertEqual(line.expect(b"OK\r\n"), b"\r\nOK\r\n")  # in words again
        line.write(b"AT\r")
        self.assertEqual(line.expect(b"OK\r\n"), b"AT\r\r\nOK\r\n")  # and echo on

    def test_version_and_help(self):
        version = subprocess.run([vmodem_binary(), "--version"], capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual((version.returncode, version.stdout), (0, "korvex-vmodem 1.0\n"))
        shown = subprocess.run([vmodem_binary(), "--help"], capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(shown.returncode, 0)
        self.assertIn("--listen", shown.stdout)


class Errors(unittest.TestCase):

    def run_modem(self, *args, cwd=None):
        return subprocess.run([vmodem_binary(), *args], capture_output=True, text=True, timeout=TIMEOUT, cwd=cwd)

    def test_port_in_use(self):
        holder = socket.socket()
        self.addCleanup(holder.close)
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        port = holder.getsockname()[1]
        with self.subTest("in use"):
            ended = self.run_modem("--listen", f"127.0.0.1:{port}", "/nonexistent-dir/COM1")
            self.assertNotEqual(ended.returncode, 0)
            self.assertIn(f"127.0.0.1:{port}: the port is in use", ended.stderr)

    def test_bad_addresses(self):
        for address, message in (("999.1.1.1:23", "bad address"), ("localhost:23", "bad address"),
                                 ("127.0.0.1:port", "bad address"), ("127.0.0.1:70000", "bad address"),
                                 ("127.0.0.1:65536", "bad address"),
                                 ("203.0.113.9:0", "bad address"), ("[::1", "bad address"),
                                 ("::1:23", "in brackets"), ("[::1]:", "no port number")):
            with self.subTest(address):
                ended = self.run_modem("--listen", address, "COM1", cwd="/")
                self.assertNotEqual(ended.returncode, 0)
                self.assertIn(message, ended.stderr)
                self.assertEqual(ended.stderr.count("\n"), 1, ended.stderr)

    def test_port_65535_is_a_port(self):
        modem = VirtualModem(self, args=["--listen", "127.0.0.1:65535"], listen=False)
        modem.wait_log(rb"listening on 127\.0\.0\.1:65535 |127\.0\.0\.1:65535: the port is in use")
        self.assertNotIn("bad address", modem.log)

    def test_link_path_that_is_no_symlink_is_left_alone(self):
        directory = self.enterContext(__import__("tempfile").TemporaryDirectory())
        target = os.path.join(directory, "COM1")
        with open(target, "w") as keep:
            keep.write("mine")
        ended = self.run_modem("--listen", "127.0.0.1:0", "COM1", cwd=directory)
        self.assertNotEqual(ended.returncode, 0)
        self.assertIn("COM1 exists and is not a symbolic link", ended.stderr)
        with open(target) as kept:
            self.assertEqual(kept.read(), "mine")

    def test_unknown_option(self):
        ended = self.run_modem("--frobnicate", "COM1")
        self.assertEqual(ended.returncode, 2)
        self.assertIn("--frobnicate", ended.stderr)


class Rings(unittest.TestCase):

    def test_ring_repeats_until_answered_then_connect_and_data_both_ways(self):
        modem = VirtualModem(self)
        line = LineProgram(self, modem.path("COM1"))
        line.command("ATE0")
        caller = Caller(self, modem.port)
        line.expect(b"\r\nRING\r\n")
        started = time.monotonic()
        line.expect(b"\r\nRING\r\n")
        self.assertGreater(time.monotonic() - started, 1.0, "rings come every few seconds")
        line.write(b"ATA\r")
        line.expect(b"\r\nCONNECT 33600\r\n")
        caller.send(b"hello modem")
        line.expect(b"hello modem")
        line.write(b"hello caller")
        caller.expect(b"hello caller")
        caller.close()
        line.expect(b"\r\nNO CARRIER\r\n")
        modem.wait_log(rb"call on COM1 from 127\.0\.0\.1 port \d+: answered on ring 2, [0-9.]+ s, "
                       rb"11 bytes in, 12 bytes out")

    def test_the_lf_of_a_cr_lf_ended_ata_is_not_data(self):
        modem = VirtualModem(self)
        line = LineProgram(self, modem.path("COM1"))
        line.command("ATE0")
        caller = Caller(self, modem.port)
        line.expect(b"RING\r\n")
        line.write(b"ATA\r\n")  # as KORVEX sends its answer string
        line.expect(b"CONNECT 33600\r\n")
        line.write(b"first data")
        self.assertEqual(caller.expect(b"first data"), b"first data")
        time.sleep(0.3)
        line.write(b"\nsecond")  # later an LF is data like any byte
        self.assertEqual(caller.expect(b"second"), b"\nsecond")

    def test_auto_answer_on_the_ring_in_s0(self):
        for rings in (1, 2):
            with self.subTest(S0=rings):
                modem = VirtualModem(self, args=["--speed", "2400"])
                line = LineProgram(self, modem.path("COM1"))
                line.command(f"ATE0S0={rings}")
                caller = Caller(self, modem.port)
                taken = line.expect(b"CONNECT 2400\r\n")
                self.assertEqual(taken.count(b"RING"), rings, taken)
                caller.close()
                line.expect(b"\r\nNO CARRIER\r\n")
                modem.wait_log(rb"call on COM1 from 127\.0\.0\.1 port \d+: answered on ring %d, " % rings)

    def test_rings_come_every_three_seconds_of_the_modems_clock(self):
        # The modem's clock stands still and moves only when told: each RING
        # is judged by that clock, however late this machine runs.
        directory = self.enterContext(__import__("tempfile").TemporaryDirectory())
        clock = os.path.join(directory, "faketime")
        set_clock_offset(clock, "2027-01-01 00:00:00")
        env = faketime_environment(FAKETIME_TIMESTAMP_FILE=clock, FAKETIME_NO_CACHE="1")
        modem = VirtualModem(self, env=env, directory=directory)
        line = LineProgram(self, modem.path("COM1"))
        line.command("ATE0")
        Caller(self, modem.port)
        line.expect(b"\r\nRING\r\n")
        last_ring = 0.0
        for ring in (2, 3):
            set_clock_offset(clock, "2027-01-01 00:00:%06.3f" % (last_ring + 2.9))
            # Two commands answered: the modem has looked at its clock since
            # it moved, and any RING due then came before the second OK.
            seen = line.command("AT") + line.command("AT")
            self.assertNotIn(b"RING", seen, f"RING {ring} 2.9 s after the one before")
            last_ring += 3.1
            set_clock_offset(clock, "2027-01-01 00:00:%06.3f" % last_ring)
            line.expect(b"\r\nRING\r\n")

    def test_caller_leaving_while_ringing_ends_the_rings_without_no_carrier(self):
        modem = VirtualModem(self)
        line = LineProgram(self, modem.path("COM1"))
        line.command("ATE0")
        caller = Caller(self, modem.port)
        line.expect(b"RING\r\n")
        caller.close()
        modem.wait_log(rb"call on COM1 from 127\.0\.0\.1 port \d+: not answered")
        self.assertEqual(line.quiet_for(4.0), b"")
        line.command("AT")  # the line is still there, in command mode

    def test_caller_id_between_first_and_second_ring(self):
        env = faketime_environment(TZ="UTC", FAKETIME="@2026-03-05 14:07:00", FAKETIME_DONT_FAKE_MONOTONIC="1")
        modem = VirtualModem(self, env=env)
        line = LineProgram(self, modem.path("COM1"))
        line.command("ATE0")
        line.command("AT+VCID=1")
        Caller(self, modem.port)
        line.expect(b"RING\r\n")
        between = line.expect(b"RING\r\n")
        self.assertEqual(re.findall(rb"[A-Z]+ = [^\r]*", between),
                         [b"DATE = 0305", b"TIME = 1407", b"NMBR = 127.0.0.1"])
        third = line.expect(b"RING\r\n")
        self.assertNotIn(b"NMBR", third)

    def test_no_caller_id_by_default_or_after_vcid_0(self):
        modem = VirtualModem(self)
        line = LineProgram(self, modem.path("COM1"))
        line.command("ATE0")
        line.command("AT#CID=1")
        line.command("AT+VCID=0")
        Caller(self, modem.port)
        line.expect(b"RING\r\n")
        between = line.expect(b"RING\r\n")
        self.assertEqual(between, b"\r\nRING\r\n")


class Telnet(unittest.TestCase):

    def test_offers_and_every_byte_both_ways_with_binary(self):
        modem = VirtualModem(self)
        line, caller = answered_call(self, modem)
        negotiated(caller, line)
        # The terminal type (24) and window size (31) are asked for; this caller refuses both.
        self.assertEqual(sorted(caller.negotiation),
                         sorted([(WILL, ECHO), (WILL, SGA), (WILL, BINARY), (DO, BINARY), (DO, 24), (DO, 31)]))
        everything = bytes(range(256)) * 2 + b"\r\x00\r\n\xff\xff"
        caller.send(everything)
        self.assertEqual(line.expect(everything), everything)
        line.write(everything + b"<end>")
        self.assertEqual(caller.expect(b"<end>"), everything + b"<end>")
        # Agreement once reached is never answered again: no option loops.
        before = len(caller.negotiation)
        caller.send_raw(bytes([IAC, WILL, BINARY, IAC, DO, ECHO]))
        caller.send(b"<after>")
        line.expect(b"<after>")
        self.assertEqual(caller.quiet_for(0.3), b"")
        self.assertEqual(len(caller.negotiation), before)

    def test_without_binary_the_nul_after_cr_is_padding(self):
        modem = VirtualModem(self)
        line, caller = answered_call(self, modem, caller_options={"binary": False})
        negotiated(caller, line)
        caller.send(b"a\r\x00b\r\nc\x00d<end>")
        self.assertEqual(line.expect(b"<end>"), b"a\rb\r\nc\x00d<end>")
        line.write(b"x\ry\r\n\xff<end>")
        self.assertEqual(caller.expect(b"<end>"), b"x\r\x00y\r\n\xff<end>")

    def test_negotiation_split_across_reads_never_reaches_the_line(self):
        modem = VirtualModem(self)
        line, caller = answered_call(self, modem)
        negotiated(caller, line)
        pieces = [b"one", bytes([IAC]), bytes([WILL]), bytes([39]) + b"two", bytes([IAC, SB]), b"\x27\x00\x50",
                  bytes([IAC, IAC]), bytes([IAC]), bytes([SE]) + b"three", bytes([IAC]), bytes([IAC]) + b"<end>"]
        for piece in pieces:
            caller.send_raw(piece)
            time.sleep(0.05)  # each its own read
        self.assertEqual(line.expect(b"<end>"), b"onetwothree\xff<end>")
        caller.quiet_for(0.3)
        self.assertIn((254, 39), caller.negotiation, "the split WILL 39 was read and refused")

    def test_a_caller_who_negotiates_and_never_reads_is_held_back(self):
        modem = VirtualModem(self)
        line = LineProgram(self, modem.path("COM1"))
        line.command("ATE0")
        flood = socket.create_connection(("127.0.0.1", modem.port), timeout=TIMEOUT)
        self.addCleanup(flood.close)
        line.expect(b"RING")
        flood.setblocking(False)
        chunk = bytes([IAC, DO, 99]) * 20000  # each one answered with WONT 99
        sent = 0
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and sent < 64 * 1024 * 1024:
            try:
                sent += flood.send(chunk)
            except BlockingIOError:
                time.sleep(0.01)
        self.assertLess(sent, 32 * 1024 * 1024, "the modem kept reading, and kept every answer")
        line.write(b"ATI\r")  # and it still serves its lines
        line.expect(b"korvex-vmodem 1.0")

    def test_raw_callers_get_no_telnet(self):
        modem = VirtualModem(self, args=["--raw"])
        line = LineProgram(self, modem.path("COM1"))
        line.command("ATE0")
        caller = Caller(self, modem.port, telnet=False)
        line.expect(b"RING")
        line.write(b"ATA\r")
        line.expect(b"CONNECT 33600\r\n")
        caller.send(bytes([IAC, WILL, 1]) + b"\xff\r\x00<end>")
        self.assertEqual(line.expect(b"<end>"), bytes([IAC, WILL, 1]) + b"\xff\r\x00<end>")
        line.write(b"\xff\r<end>")
        self.assertEqual(caller.expect(b"<end>"), b"\xff\r<end>")


class Escape(unittest.TestCase):

    def test_plus_plus_plus_with_guard_times_then_ath_hangs_up(self):
        modem = VirtualModem(self)
        line, caller = answered_call(self, modem)
        caller.send(b"x")
        line.expect(b"x")
        time.sleep(1.2)
        line.write(b"+++")
        self.assertEqual(line.quiet_for(0.5), b"", "no OK before the guard time after")
        line.expect(b"\r\nOK\r\n")
        caller.expect(b"+++")  # the escape characters went out as data
        # Online command mode: the call is still up; ATO goes back.
        line.write(b"ATO\r")
        line.expect(b"CONNECT 33600")
        caller.send(b"still here")
        line.expect(b"still here")
        time.sleep(1.2)
        line.write(b"+++")
        line.expect(b"OK\r\n")
        line.write(b"ATH\r")
        line.expect(b"OK\r\n")
        caller.expect_end()
        modem.wait_log(rb"call on COM1 .*answered on ring 1.*hung up: ATH")

    def test_plus_plus_plus_inside_data_does_not_escape(self):
        modem = VirtualModem(self)
        line, caller = answered_call(self, modem)
        time.sleep(1.2)
        line.write(b"a+++")
        time.sleep(1.5)
        line.write(b"ATH\r")
        caller.expect(b"a+++ATH\r")
        self.assertNotIn(b"OK", line.quiet_for(0.3))
        self.assertFalse(caller.ended)


class Busy(unittest.TestCase):

    def test_second_caller_is_told_busy_and_the_first_call_goes_on(self):
        modem = VirtualModem(self)
        line, first = answered_call(self, modem)
        second = Caller(self, modem.port)
        second.expect(b"All lines are busy")
        second.expect_end()
        first.send(b"undisturbed")
        line.expect(b"undisturbed")
        line.write(b"fine")
        first.expect(b"fine")
        modem.wait_log(rb"korvex-vmodem: busy: 127\.0\.0\.1 port \d+: all lines busy")

    def test_two_callers_through_one_port_reach_two_lines_and_a_third_is_busy(self):
        # All three come from 127.0.0.1: the guard's limit of two at once
        # per address is raised here.
        modem = VirtualModem(self, links=("node1/COM1", "node2/COM1"), args=["--per-address", "5"])
        one = LineProgram(self, modem.path("node1/COM1"))
        two = LineProgram(self, modem.path("node2/COM1"))
        for line in (one, two):
            line.command("ATE0")
        first = Caller(self, modem.port)
        one.expect(b"RING")
        one.write(b"ATA\r")
        one.expect(b"CONNECT")
        second = Caller(self, modem.port)
        two.expect(b"RING")
        two.write(b"ATA\r")
        two.expect(b"CONNECT")
        third = Caller(self, modem.port)
        third.expect(b"busy")
        third.expect_end()
        first.send(b"to node one")
        second.send(b"to node two")
        one.expect(b"to node one")
        two.expect(b"to node two")
        self.assertNotIn(b"node", one.quiet_for(0.2) + two.quiet_for(0.1))
        first.close()
        one.expect(b"NO CARRIER")
        modem.wait_log(rb"call on node1/COM1 from 127\.0\.0\.1")
        second.close()
        two.expect(b"NO CARRIER")
        modem.wait_log(rb"call on node2/COM1 from 127\.0\.0\.1")


class OffHook(unittest.TestCase):

    def test_an_off_hook_line_is_skipped_and_a_ringing_caller_hears_busy(self):
        modem = VirtualModem(self, links=("node1/COM1", "node2/COM1"))
        one = LineProgram(self, modem.path("node1/COM1"))
        two = LineProgram(self, modem.path("node2/COM1"))
        one.command("ATE0")
        two.command("ATE0")
        one.command("ATH1")  # KORVEX's local menu takes the phone off hook
        caller = Caller(self, modem.port)
        two.expect(b"RING\r\n")
        self.assertEqual(one.quiet_for(0.2), b"")
        two.command("ATH1")
        caller.expect(b"All lines are busy")
        caller.expect_end()
        one.command("ATH0")
        again = Caller(self, modem.port)
        one.expect(b"RING\r\n")
        again.close()


class LineDown(unittest.TestCase):

    def test_a_line_no_program_opened_is_skipped(self):
        modem = VirtualModem(self, links=("node1/COM1", "node2/COM1"))
        two = LineProgram(self, modem.path("node2/COM1"))
        two.command("ATE0")
        caller = Caller(self, modem.port)
        two.expect(b"RING")
        caller.close()
        modem.wait_log(rb"call on node2/COM1 .*not answered")

    def test_the_gap_of_a_hand_off_is_not_a_line_down(self):
        modem = VirtualModem(self, links=("node1/COM1", "node2/COM1"))
        one = LineProgram(self, modem.path("node1/COM1"))
        two = LineProgram(self, modem.path("node2/COM1"))
        one.command("ATE0")
        one.close()
        caller = Caller(self, modem.port)
        self.assertEqual(two.quiet_for(0.5), b"", "node 1 was closed a moment ago only: it rings")
        again = LineProgram(self, modem.path("node1/COM1"))
        again.expect(b"RING", timeout=5)
        caller.close()
        modem.wait_log(rb"call on node1/COM1 .*not answered")

    def test_a_caller_ringing_a_line_that_goes_down_moves_to_the_next(self):
        directory = self.enterContext(__import__("tempfile").TemporaryDirectory())
        offset = os.path.join(directory, "faketime")
        set_clock_offset(offset, "+0")
        env = faketime_environment(FAKETIME_TIMESTAMP_FILE=offset, FAKETIME_NO_CACHE="1")
        modem = VirtualModem(self, links=("node1/COM1", "node2/COM1"), env=env, directory=directory)
        one = LineProgram(self, modem.path("node1/COM1"))
        one.command("ATE0")
        one.close()  # gone a moment ago only: still rung
        two = LineProgram(self, modem.path("node2/COM1"))
        two.command("ATE0")
        caller = Caller(self, modem.port)
        self.assertEqual(two.quiet_for(0.5), b"")
        set_clock_offset(offset, "+15")  # node 1 has been gone for 10 s now
        two.expect(b"RING", timeout=10)
        two.write(b"ATA\r")
        two.expect(b"CONNECT")
        caller.send(b"found node two")
        two.expect(b"found node two")

    def test_every_line_down_is_busy(self):
        modem = VirtualModem(self, links=("node1/COM1",))
        caller = Caller(self, modem.port)
        caller.expect(b"busy")
        caller.expect_end()


class EndOfCall(unittest.TestCase):

    def test_caller_leaving_gives_no_carrier_then_a_hang_up_and_a_fresh_line(self):
        modem = VirtualModem(self)
        old_target = os.readlink(modem.path("COM1"))
        line, caller = answered_call(self, modem)
        caller.send(b"last words")
        caller.close()
        line.expect(b"last words\r\nNO CARRIER\r\n")
        line.expect_end()
        new_target = os.readlink(modem.path("COM1"))
        self.assertNotEqual(new_target, old_target)
        fresh = LineProgram(self, modem.path("COM1"))
        fresh.write(b"AT\r")
        fresh.expect(b"OK")

    def test_carrier_drop_sends_sighup_to_the_session_of_the_line(self):
        modem = VirtualModem(self)
        line, caller = answered_call(self, modem)
        child = (
            "import os, signal, sys, time\n"
            "os.setsid()\n"
            "got = []\n"
            "signal.signal(signal.SIGHUP, lambda *a: got.append(1))\n"
            "fd = os.open(sys.argv[1], os.O_RDWR)\n"
            "print('ready', flush=True)\n"
            "data = b''\n"
            "while True:\n"
            "    try:\n"
            "        chunk = os.read(fd, 100)\n"
            "    except OSError as e:\n"
            "        chunk = b''\n"
            "    if not chunk: break\n"
            "    data += chunk\n"
            "print(repr(data), 'sighup' if got else 'no sighup', flush=True)\n")
        bbs = subprocess.Popen([sys.executable, "-c", child, modem.path("COM1")], stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: bbs.poll() is None and (bbs.kill(), bbs.wait()))
        self.assertEqual(bbs.stdout.readline().strip(), "ready")
        line.close()  # the front end's part is done; the BBS holds the line
        caller.close()
        out, _ = bbs.communicate(timeout=TIMEOUT)
        self.assertIn("NO CARRIER", out)
        self.assertIn("sighup", out.split()[-1:][0] if out.split() else "")


class HandOff(unittest.TestCase):

    def test_close_with_hupcl_clear_keeps_the_call_and_what_was_typed(self):
        modem = VirtualModem(self)
        line, caller = answered_call(self, modem)
        caller.send(b"typed at once ")  # may reach the line before it closes: kept for the next program
        line.close(hupcl=False)
        caller.send(b"typed in the gap")
        time.sleep(0.5)
        self.assertFalse(caller.ended)
        bbs = LineProgram(self, modem.path("COM1"))
        bbs.expect(b"typed at once typed in the gap")
        bbs.write(b"welcome")
        caller.expect(b"welcome")
        self.assertFalse(caller.ended)

    def test_close_with_hupcl_set_hangs_up_after_the_last_words(self):
        modem = VirtualModem(self)
        line, caller = answered_call(self, modem)
        line.close(hupcl=False)
        bbs = LineProgram(self, modem.path("COM1"))
        bbs.write(b"goodbye")
        bbs.close(hupcl=True)
        caller.expect(b"goodbye")
        caller.expect_end()
        modem.wait_log(rb"hung up: the line was closed with HUPCL set")
        after = LineProgram(self, modem.path("COM1"))
        after.write(b"AT\r")
        self.assertIn(b"OK", after.expect(b"OK"))  # command mode, no NO CARRIER left behind


class Pace(unittest.TestCase):

    def test_paced_call_keeps_order_and_content(self):
        modem = VirtualModem(self, args=["--pace", "--speed", "9600"])
        line, caller = answered_call(self, modem)
        negotiated(caller, line)
        text = bytes(i % 251 for i in range(900)).replace(b"\xff", b"") + b"<end>"
        line.write(text)
        caller.send(text)
        self.assertEqual(caller.expect(b"<end>"), text)
        self.assertEqual(line.expect(b"<end>"), text)


class ScriptedCalls(unittest.TestCase):

    def test_script_types_the_callers_text_and_hangs_up(self):
        directory = self.enterContext(__import__("tempfile").TemporaryDirectory())
        with open(os.path.join(directory, "call.vms"), "w") as out:
            out.write("# a caller who types and leaves\nexpect ATZ\nsend RING\nexpect ATA\nsend CONNECT 2400\n"
                      "type hello\\x41\\r\\n\nhangup\nwait 5\n")
        player = subprocess.Popen([vmodem_binary(), "--script", "call.vms", "COM1"], cwd=directory,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: player.poll() is None and (player.kill(), player.wait()))
        self.addCleanup(player.stdout.close)
        self.assertIn("linked as COM1", player.stdout.readline().decode())
        old_target = os.readlink(os.path.join(directory, "COM1"))
        line = LineProgram(self, os.path.join(directory, "COM1"))
        line.write(b"ATZ\r")
        line.expect(b"OK\r\n")
        line.expect(b"RING\r\n")
        line.write(b"ATA\r")
        line.expect(b"CONNECT 2400\r\n")
        self.assertEqual(line.expect(b"NO CARRIER\r\n"), b"helloA\r\nNO CARRIER\r\n")
        line.expect_end()
        self.assertNotEqual(os.readlink(os.path.join(directory, "COM1")), old_target)
        player.terminate()
        player.wait(timeout=TIMEOUT)
        self.assertFalse(os.path.lexists(os.path.join(directory, "COM1")), "the player left its link")


if __name__ == "__main__":
    unittest.main()
