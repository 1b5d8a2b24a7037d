"""The sysop's control of a running modem end to end: `ctl status` against
what the test made happen (rings, a call, a ban, a line down), a line out of
the hunt while its call goes on, a call hung up, bans, the spy on a line
(read through a pty of the test's) with and without chat, the agent check,
and a peer of another user refused on the control socket."""

import json
import os
import pty
import select
import socket
import subprocess
import termios
import time
import unittest

from test_vmodem_kit import TIMEOUT, Caller, LineProgram, VirtualModem, answered_call, negotiated, vmodem_binary


def control_modem(case, links=("COM1", "COM2"), args=()):
    modem = VirtualModem(case, links=links, args=["--control", "ctl.sock", *args])
    modem.wait_log(rb"control socket on ctl\.sock")
    modem.socket = modem.path("ctl.sock")
    return modem


def ctl(modem, *args, check=True):
    ended = subprocess.run([vmodem_binary(), "ctl", "--control", modem.socket, *args], capture_output=True,
                           text=True, timeout=TIMEOUT)
    if check and ended.returncode != 0:
        raise AssertionError(f"ctl {' '.join(args)}: {ended.returncode} {ended.stderr}")
    return ended


def status(modem):
    return json.loads(ctl(modem, "status", "--json").stdout)


def line_of(modem, link):
    return next(line for line in status(modem)["lines"] if line["link"] == link)


def wait_for(what, check, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError(f"never {what}")
        time.sleep(0.05)


class Status(unittest.TestCase):

    def test_status_tells_rings_a_call_a_ban_and_a_line_down(self):
        modem = control_modem(self)
        first = LineProgram(self, modem.path("COM1"))
        first.command("ATE0")
        second = LineProgram(self, modem.path("COM2"))
        second.command("ATE0S0=3")
        second.command("AT+VCID=1")
        seen = status(modem)
        self.assertTrue(seen["ok"])
        self.assertEqual([line["state"] for line in seen["lines"]], ["free", "free"])
        self.assertEqual(seen["listeners"], [f"127.0.0.1:{modem.port} (telnet)"])
        self.assertEqual(seen["bans"], [])
        # The test itself has both lines open; the modem's own hold is not counted.
        with open("/proc/self/comm") as comm:
            name = comm.read().strip()
        self.assertEqual(seen["lines"][0]["programs"], [{"pid": os.getpid(), "name": name}])
        self.assertEqual((seen["lines"][1]["s0"], seen["lines"][1]["caller_id"]), (3, True))
        self.assertEqual((seen["lines"][0]["s0"], seen["lines"][0]["caller_id"]), (0, False))

        caller = Caller(self, modem.port)
        first.expect(b"RING")
        ringing = line_of(modem, "COM1")
        self.assertEqual(ringing["state"], "ringing")
        self.assertEqual(ringing["caller"]["protocol"], "telnet")
        self.assertEqual(ringing["caller"]["address"], "127.0.0.1")
        self.assertEqual(ringing["caller"]["port"], caller.sock.getsockname()[1])
        self.assertEqual(ringing["speed"], 0)

        first.write(b"ATA\r")
        first.expect(b"CONNECT 33600\r\n")
        negotiated(caller, first)
        first.write(b"x" * 1000)
        caller.expect(b"x" * 1000)
        caller.send(b"hello")
        first.expect(b"hello")
        connected = line_of(modem, "COM1")
        self.assertEqual(connected["state"], "connected")
        self.assertEqual(connected["speed"], 33600)
        self.assertEqual(connected["bytes_out"], 1000)
        self.assertEqual(connected["bytes_in"], len(b"<sync>hello"))
        self.assertGreater(connected["seconds"], 0)

        ctl(modem, "ban", "192.0.2.7", "120")
        ctl(modem, "down", "COM2")
        seen = status(modem)
        self.assertEqual(len(seen["bans"]), 1)
        self.assertEqual(seen["bans"][0]["address"], "192.0.2.7")
        self.assertTrue(110 < seen["bans"][0]["seconds_left"] <= 120)
        self.assertEqual([line["held"] for line in seen["lines"]], [False, True])

        table = ctl(modem, "status").stdout
        rows = table.splitlines()
        self.assertTrue(rows[0].startswith("LINE LINK"))
        self.assertRegex(rows[1], r"^1 +COM1 +connected +yes +telnet 127\.0\.0\.1 +\d+:\d\d +33600 +11 +1000 ")
        self.assertRegex(rows[2], r"^2 +COM2 +free +no +- ")
        self.assertIn(f"listeners: 127.0.0.1:{modem.port} (telnet)", table)
        self.assertRegex(table, r"192\.0\.2\.7 +until \S+ \(\d+:\d\d left\)")

    def test_a_line_nobody_opened_is_down(self):
        modem = control_modem(self, links=("COM1",))
        self.assertEqual(line_of(modem, "COM1")["state"], "down")
        self.assertEqual(line_of(modem, "COM1")["programs"], [])

    def test_bad_commands_are_refused_with_a_reason(self):
        modem = control_modem(self)
        for args, code, message in ((("down", "3"), 1, "no such line: 3"),
                                    (("hangup", "all"), 1, "one line only"),
                                    (("hangup", "1"), 1, "no call on line 1"),
                                    (("ban", "not-an-address"), 1, "not an address"),
                                    (("unban", "192.0.2.1"), 1, "no ban on 192.0.2.1"),
                                    (("reboot",), 2, "bad command"),
                                    (("ban", "192.0.2.1", "soon"), 2, "SECONDS")):
            with self.subTest(args):
                ended = ctl(modem, *args, check=False)
                self.assertEqual(ended.returncode, code)
                self.assertIn(message, ended.stderr)

    def test_no_modem_on_the_path_is_a_clear_error(self):
        ended = subprocess.run([vmodem_binary(), "ctl", "--control", "/nonexistent/ctl.sock", "status"],
                               capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(ended.returncode, 1)
        self.assertIn("cannot reach the modem on /nonexistent/ctl.sock", ended.stderr)


class Hand(unittest.TestCase):

    def test_down_skips_the_line_in_the_hunt_while_its_call_goes_on(self):
        modem = control_modem(self)
        first, caller = answered_call(self, modem, "COM1")
        negotiated(caller, first)
        second = LineProgram(self, modem.path("COM2"))
        second.command("ATE0")
        ctl(modem, "down", "1")
        first.write(b"still here")
        caller.expect(b"still here")
        ctl(modem, "down", "2")
        busy = Caller(self, modem.port)
        busy.expect(b"All lines are busy")
        busy.expect_end()
        self.assertNotIn(b"RING", second.quiet_for(0.3))
        caller.send(b"and on")
        first.expect(b"and on")
        ctl(modem, "up", "all")
        third = Caller(self, modem.port)
        second.expect(b"RING")
        self.assertEqual(line_of(modem, "COM2")["caller"]["port"], third.sock.getsockname()[1])

    def test_down_all_drains_the_modem_and_the_calls_go_on(self):
        modem = control_modem(self)
        first, caller = answered_call(self, modem, "COM1")
        negotiated(caller, first)
        ctl(modem, "down", "all")
        busy = Caller(self, modem.port)
        busy.expect(b"All lines are busy")
        first.write(b"data")
        caller.expect(b"data")

    def test_hangup_drops_the_carrier_and_ends_the_callers_connection(self):
        modem = control_modem(self)
        line, caller = answered_call(self, modem, "COM1")
        negotiated(caller, line)
        ctl(modem, "hangup", "COM1")
        line.expect(b"NO CARRIER\r\n")
        caller.expect_end()
        modem.wait_log(rb"call on COM1 from 127\.0\.0\.1 port \d+: answered on ring 1, .* \(hung up by the sysop\)")
        self.assertEqual(wait_for("free", lambda: line_of(modem, "COM1")["caller"] is None and "ok"), "ok")
        last = status(modem)["last_calls"]
        self.assertEqual(len(last), 1)
        self.assertRegex(last[0], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d call on COM1 from 127\.0\.0\.1 port \d+: answered on "
                                  r"ring 1, .* \(hung up by the sysop\), id \d+-\d+$")

    def test_ban_refuses_the_address_and_unban_lets_it_in_again(self):
        modem = control_modem(self)
        line = LineProgram(self, modem.path("COM1"))
        line.command("ATE0")
        ctl(modem, "ban", "127.0.0.1", "300")
        refused = Caller(self, modem.port, telnet=False)
        refused.expect(b"Too many connections; try again later.\r\n")
        refused.expect_end()
        modem.wait_log(rb"refused 127\.0\.0\.1: banned")
        ctl(modem, "unban", "127.0.0.1")
        self.assertEqual(status(modem)["bans"], [])
        Caller(self, modem.port)
        line.expect(b"RING")


class SpyTerminal:
    """`ctl spy` on a pty of the test's, as a sysop's terminal."""

    def __init__(self, case, modem, *args):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execv(vmodem_binary(), [vmodem_binary(), "ctl", "--control", modem.socket, "spy", *args])
        case.addCleanup(self.close)
        self.seen = b""
        self.expect(b"Ctrl-] leaves")

    def expect(self, wanted, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while wanted not in self.seen:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {wanted!r} on the spy's terminal; got {self.seen!r}")
            ready, _, _ = select.select([self.fd], [], [], min(left, 0.2))
            if ready:
                try:
                    self.seen += os.read(self.fd, 65536)
                except OSError:
                    raise AssertionError(f"the spy ended; got {self.seen!r}")
        return self.seen

    def type(self, keys):
        os.write(self.fd, keys)

    def wait(self):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.pid = 0
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.02)
        raise AssertionError("the spy did not leave")

    def close(self):
        if self.pid:
            os.kill(self.pid, 9)
            os.waitpid(self.pid, 0)
            self.pid = 0
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


class Spy(unittest.TestCase):

    def test_spy_shows_what_the_bbs_sends_as_utf8_and_leaves_on_its_key(self):
        modem = control_modem(self)
        line, caller = answered_call(self, modem, "COM1")
        negotiated(caller, line)
        spy = SpyTerminal(self, modem, "1")
        art = b"\x1b[1;33m\xc9\xcd\xcd\xbb\r\n\xba\xb0\xb1\xb2\xdb\xba\r\n\x1b[0m"
        line.write(art)
        caller.expect(art)  # the call's bytes as they were
        spy.expect("\x1b[1;33m╔══╗\r\n║░▒▓█║\r\n\x1b[0m".encode())
        spy.type(b"typed by the sysop")
        caller.send(b"<after>")
        received = line.expect(b"<after>")
        self.assertNotIn(b"typed", received)  # read-only: the keys go nowhere
        attributes = termios.tcgetattr(spy.fd)
        self.assertFalse(attributes[3] & termios.ICANON)  # raw while spying
        spy.type(b"\x1d")
        self.assertEqual(spy.wait(), 0)
        self.assertTrue(termios.tcgetattr(spy.fd)[3] & termios.ICANON)  # given back
        line.write(b"after the spy")
        caller.expect(b"after the spy")

    def test_spy_with_chat_types_into_the_call(self):
        modem = control_modem(self)
        line, caller = answered_call(self, modem, "COM1")
        negotiated(caller, line)
        spy = SpyTerminal(self, modem, "--chat", "COM1")
        spy.type("Sysop here ü\r".encode())
        line.expect(b"Sysop here \x81\r")
        line.write(b"BBS: hello sysop")
        spy.expect(b"BBS: hello sysop")
        caller.expect(b"BBS: hello sysop")

    def test_a_spy_stays_on_its_line_across_calls(self):
        modem = control_modem(self, links=("COM1",))
        line = LineProgram(self, modem.path("COM1"))
        line.command("ATE0")
        spy = SpyTerminal(self, modem, "1")
        for number in (1, 2):
            caller = Caller(self, modem.port)
            line.expect(b"RING")
            line.write(b"ATA\r")
            line.expect(b"CONNECT")
            negotiated(caller, line)
            line.write(f"welcome caller {number}".encode())
            spy.expect(f"welcome caller {number}".encode())
            caller.close()
            line.expect(b"NO CARRIER")
            line.expect_end()
            line = LineProgram(self, modem.path("COM1"))  # the fresh line after the carrier drop
            line.command("ATE0")


class Agent(unittest.TestCase):

    def agent_says(self, port):
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as agent:
            said = b""
            while True:
                data = agent.recv(100)
                if not data:
                    return said.decode()
                said += data

    def test_the_agent_tells_free_lines_a_drain_and_down(self):
        modem = control_modem(self, args=["--agent", "127.0.0.1:0"])
        port = int(modem.wait_log(rb"agent check on 127\.0\.0\.1:(\d+)").group(1))
        self.assertEqual(self.agent_says(port), "down\n")  # no program on any line
        first = LineProgram(self, modem.path("COM1"))
        first.command("ATE0")
        second = LineProgram(self, modem.path("COM2"))
        second.command("ATE0")
        self.assertEqual(self.agent_says(port), "up ready maxconn:2\n")
        caller = Caller(self, modem.port)
        first.expect(b"RING")
        self.assertEqual(self.agent_says(port), "up ready maxconn:2\n")  # one call, one free line
        ctl(modem, "down", "2")
        self.assertEqual(self.agent_says(port), "drain\n")
        ctl(modem, "up", "2")
        self.assertEqual(self.agent_says(port), "up ready maxconn:2\n")
        ctl(modem, "down", "all")
        self.assertEqual(self.agent_says(port), "drain\n")
        caller.close()


class Peers(unittest.TestCase):

    def test_a_peer_of_another_user_is_refused_even_when_the_socket_is_opened_to_it(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to connect as another user")
        modem = control_modem(self)
        self.assertEqual(os.stat(modem.socket).st_mode & 0o777, 0o600)
        os.chmod(modem.directory, 0o755)
        os.chmod(modem.socket, 0o666)  # made reachable by mistake: the uid check still holds
        # The peer is a small client of the test's, so that the other user
        # needs no way into the build tree. The modem answers a refused peer
        # at once and closes, maybe before the request has gone: the answer
        # is read either way, as ctl does.
        peer = ("import socket, sys\n"
                "s = socket.socket(socket.AF_UNIX)\n"
                "s.connect(sys.argv[1])\n"
                "try:\n"
                "    s.sendall(b'{\"command\":\"status\"}\\n')\n"
                "except BrokenPipeError:\n"
                "    pass\n"
                "print(s.makefile().readline())\n")
        ended = subprocess.run(["/usr/bin/python3", "-c", peer, modem.socket], capture_output=True,
                               text=True, timeout=TIMEOUT, user="nobody", cwd="/")
        self.assertEqual(ended.returncode, 0, ended.stderr)
        self.assertIn("not allowed", ended.stdout)
        modem.wait_log(rb"control: refused a peer of uid \d+ \(pid \d+\)")
        self.assertTrue(status(modem)["ok"])  # the owner still is let in


if __name__ == "__main__":
    unittest.main()
