"""The virtual modem's defence against connection floods, end to end: the
deny list and its reload on SIGHUP, the per-address limit, a ban that
expires (on a moved clock), the Esc challenge, and a flood that never
disturbs the call in progress nor rings a line."""

import os
import signal
import socket
import subprocess
import time
import unittest

from test_vmodem_kit import (TIMEOUT, Caller, LineProgram, VirtualModem, answered_call, faketime_environment,
                             set_clock_offset, vmodem_binary)

def refused_with(case, port, text: bytes) -> None:
    caller = Caller(case, port)
    caller.expect(text)
    caller.expect_end()


class DenyList(unittest.TestCase):

    def test_denied_range_gets_one_line_and_no_ring_until_the_list_is_reloaded(self):
        directory = self.enterContext(__import__("tempfile").TemporaryDirectory())
        deny = os.path.join(directory, "deny.txt")
        with open(deny, "w") as out:
            out.write("# loopback is not welcome\n127.0.0.0/8\n::1\n")
        modem = VirtualModem(self, args=["--deny", deny], directory=directory)
        line = LineProgram(self, modem.path("COM1"))
        line.command("ATE0")
        refused_with(self, modem.port, b"Connection refused.\r\n")
        modem.wait_log(rb"korvex-vmodem: refused 127\.0\.0\.1: denied\n")
        self.assertEqual(line.quiet_for(0.5), b"")
        with open(deny + ".new", "w") as out:
            out.write("# nobody\n")
        os.rename(deny + ".new", deny)
        modem.process.send_signal(signal.SIGHUP)
        modem.wait_log(rb"deny list")
        caller = Caller(self, modem.port)
        line.expect(b"RING")
        caller.close()

    def test_a_bad_deny_file_is_a_clear_error_at_start(self):
        directory = self.enterContext(__import__("tempfile").TemporaryDirectory())
        deny = os.path.join(directory, "deny.txt")
        with open(deny, "w") as out:
            out.write("10.0.0.0/8\nnot an address\n")
        ended = subprocess.run([vmodem_binary(), "--listen", "127.0.0.1:0", "--deny", deny, "COM1"], cwd=directory,
                               capture_output=True, text=True, timeout=TIMEOUT)
        self.assertNotEqual(ended.returncode, 0)
        self.assertIn("deny.txt", ended.stderr)
        self.assertFalse(os.path.lexists(os.path.join(directory, "COM1")))


class Limits(unittest.TestCase):

    def test_per_address_limit(self):
        modem = VirtualModem(self, links=("a/COM1", "b/COM1"), args=["--per-address", "1"])
        one = LineProgram(self, modem.path("a/COM1"))
        two = LineProgram(self, modem.path("b/COM1"))
        one.command("ATE0")
        two.command("ATE0")
        first = Caller(self, modem.port)
        one.expect(b"RING")
        refused_with(self, modem.port, b"Too many connections from your address.\r\n")
        modem.wait_log(rb"korvex-vmodem: refused 127\.0\.0\.1: too-many\n")
        self.assertEqual(two.quiet_for(0.3), b"", "the refused caller rang no line")
        first.close()
        modem.wait_log(rb"not answered")
        again = Caller(self, modem.port)  # the first has gone: room again
        one.expect(b"RING")
        again.close()

    def test_ban_after_too_many_connections_expires_on_a_moved_clock(self):
        directory = self.enterContext(__import__("tempfile").TemporaryDirectory())
        offset = os.path.join(directory, "faketime")
        set_clock_offset(offset, "+0")
        env = faketime_environment(FAKETIME_TIMESTAMP_FILE=offset, FAKETIME_NO_CACHE="1")
        modem = VirtualModem(self, args=["--rate", "3/60", "--ban", "600"], env=env, directory=directory)
        line = LineProgram(self, modem.path("COM1"))
        line.command("ATE0")
        for calls in range(1, 4):
            caller = Caller(self, modem.port)
            line.expect(b"RING")
            caller.close()
            modem.wait_log(rb"not answered", count=calls)
        refused_with(self, modem.port, b"Too many connections; try again later.\r\n")
        modem.wait_log(rb"korvex-vmodem: refused 127\.0\.0\.1: banned\n")
        # The modem takes every connection waiting in one pass of its loop
        # at the time read when the pass began: a connection made while the
        # refusal's pass still runs (a loaded machine) would be judged at
        # the old time. A command answered on the line comes from a later
        # pass, so the clock is moved only after it.
        line.command("AT")
        set_clock_offset(offset, "+700")
        caller = Caller(self, modem.port)
        line.expect(b"RING")
        caller.close()


class EscChallenge(unittest.TestCase):

    def test_no_ring_until_esc_twice(self):
        modem = VirtualModem(self, args=["--challenge-text", "Two Esc, please."])
        line = LineProgram(self, modem.path("COM1"))
        line.command("ATE0")
        caller = Caller(self, modem.port)
        caller.expect(b"Two Esc, please.\r\n")
        caller.send(b"\x1b[A")  # an arrow key is no answer
        self.assertEqual(line.quiet_for(0.5), b"")
        caller.send(b"\x1b\x1b")
        line.expect(b"RING")
        line.write(b"ATA\r")
        line.expect(b"CONNECT")
        caller.send(b"in")
        line.expect(b"in")

    def test_no_answer_within_the_time_is_refused(self):
        directory = self.enterContext(__import__("tempfile").TemporaryDirectory())
        offset = os.path.join(directory, "faketime")
        set_clock_offset(offset, "+0")
        env = faketime_environment(FAKETIME_TIMESTAMP_FILE=offset, FAKETIME_NO_CACHE="1")
        modem = VirtualModem(self, args=["--challenge"], env=env, directory=directory)
        line = LineProgram(self, modem.path("COM1"))
        line.command("ATE0")
        caller = Caller(self, modem.port)
        caller.expect(b"Press Esc twice to connect.\r\n")
        set_clock_offset(offset, "+25")
        modem.process.send_signal(signal.SIGHUP)  # wakes the modem to look at its clock
        caller.expect(b"No answer; goodbye.\r\n")
        caller.expect_end()
        modem.wait_log(rb"korvex-vmodem: refused 127\.0\.0\.1: challenge-failed\n")
        self.assertEqual(line.quiet_for(0.3), b"")


class Flood(unittest.TestCase):

    def test_a_flood_leaves_the_call_undisturbed_and_rings_nothing(self):
        modem = VirtualModem(self)
        line, caller = answered_call(self, modem)
        deadline = time.monotonic() + 10
        cycles = 0
        while time.monotonic() < deadline:
            started = time.monotonic()
            flood = socket.create_connection(("127.0.0.1", modem.port), timeout=TIMEOUT)
            flood.close()
            cycles += 1
            if cycles % 10 == 0:
                caller.send(b"<%d>" % cycles)
                line.expect(b"<%d>" % cycles)
                line.write(b"[%d]" % cycles)
                caller.expect(b"[%d]" % cycles)
            time.sleep(max(0.0, 0.05 - (time.monotonic() - started)))
        self.assertGreaterEqual(cycles, 150)
        self.assertNotIn(b"RING", line.quiet_for(0.3))
        self.assertFalse(caller.ended)
        caller.send(b"after the flood")
        line.expect(b"after the flood")
        modem.wait_log(rb"refused 127\.0\.0\.1: banned")


if __name__ == "__main__":
    unittest.main()
