"""What the BBS learns of its caller, end to end: the telnet, SSH and rlogin
terminal type and window size in the caller file and on the line's pty
(TIOCGWINSZ, and SIGWINCH on a resize), the caller file's life, and callers behind a proxy
(PROXY v1 and v2, from the test's own client and from Debian's haproxy):
the carried address in caller ID, the log, the caller file and the ban; a
header from anyone else refused."""

import fcntl
import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

from test_vmodem_kit import IAC, SB, SE, TIMEOUT, WILL, WONT, ByteStream, Caller, LineProgram, VirtualModem

TTYPE, NAWS = 24, 31
DO = 253


class TerminalCaller(Caller):
    """A telnet caller that gives its terminal type and window size when
    asked (or refuses both), from a loopback address of its choice, with
    bytes of its own (a PROXY header) before the telnet."""

    def __init__(self, case, port, terminal=b"", size=None, source="127.0.0.1", preface=b""):
        ByteStream.__init__(self)
        self.telnet = True
        self.binary = True
        self.terminal = terminal
        self.size = size
        self.negotiation = []
        self._pending = b""
        self.asked = False
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT, source_address=(source, 0))
        case.addCleanup(self.close)
        if preface:
            self.sock.sendall(preface)
        self.sock.setblocking(False)

    def _answer(self, verb, option):
        if verb == DO and option in (TTYPE, NAWS):
            if option == TTYPE and not self.terminal or option == NAWS and not self.size:
                return bytes([IAC, WONT, option])
            reply = bytes([IAC, WILL, option])
            if option == NAWS:
                reply += self.naws(*self.size)
            return reply
        return super()._answer(verb, option)

    @staticmethod
    def naws(columns, rows):
        body = struct.pack(">HH", columns, rows).replace(b"\xff", b"\xff\xff")
        return bytes([IAC, SB, NAWS]) + body + bytes([IAC, SE])

    def _decode(self, data):
        send = bytes([IAC, SB, TTYPE, 1, IAC, SE])
        if send in data:
            data = data.replace(send, b"")
            self.asked = True
            self.sock.sendall(bytes([IAC, SB, TTYPE, 0]) + self.terminal + bytes([IAC, SE]))
        return super()._decode(data)


def read_caller_file(path):
    with open(path) as text:
        return dict(line.rstrip("\n").split("=", 1) for line in text)


def wait_for(case, check, what):
    deadline = time.monotonic() + TIMEOUT
    while not check():
        if time.monotonic() > deadline:
            case.fail(f"never: {what}")
        time.sleep(0.02)


def read_line(process):
    ready, _, _ = select.select([process.stdout], [], [], TIMEOUT)
    return process.stdout.readline() if ready else b"(nothing)"


def window_of(fd):
    rows, columns = struct.unpack("HHHH", fcntl.ioctl(fd, termios.TIOCGWINSZ, b"\0" * 8))[:2]
    return rows, columns


# A program with the line as its controlling terminal: it reports each
# SIGWINCH with the size it then reads.
WINCH_WATCHER = r"""
import fcntl, os, signal, struct, sys, termios
fd = os.open(sys.argv[1], os.O_RDWR)
def report(*_):
    rows, columns = struct.unpack("HHHH", fcntl.ioctl(fd, termios.TIOCGWINSZ, b"\0" * 8))[:2]
    print(f"WINCH {rows} {columns}", flush=True)
signal.signal(signal.SIGWINCH, report)
print("READY", flush=True)
while True:
    signal.pause()
"""


def answer(line, caller_ready=lambda: True, case=None):
    line.expect(b"RING")
    if case is not None:
        wait_for(case, caller_ready, "the caller's terminal told")
    line.write(b"ATA\r")
    line.expect_regex(rb"CONNECT \d+\r\n")


class TelnetTerminal(unittest.TestCase):

    def test_type_and_size_reach_the_caller_file_and_the_pty_and_a_resize_signals_the_bbs(self):
        modem = VirtualModem(self)
        line = LineProgram(self, modem.path("COM1"))
        line.command("ATE0")
        self.assertEqual(window_of(line.fd), (25, 80), "a line with no call is 80 x 25")
        caller = TerminalCaller(self, modem.port, terminal=b"XTERM-256color", size=(132, 50))
        line.expect(b"RING")

        def told():
            caller._read_once(0.05)
            return caller.asked
        wait_for(self, told, "the terminal type asked for")
        caller.send(b"<sync>")
        line.write(b"ATA\r")
        line.expect_regex(rb"CONNECT 33600\r\n")
        self.assertEqual(window_of(line.fd), (50, 132))
        wait_for(self, lambda: read_caller_file(modem.path("COM1.caller"))["TERMINAL"], "the terminal type")
        facts = read_caller_file(modem.path("COM1.caller"))
        self.assertEqual(facts["PROTOCOL"], "telnet")
        self.assertEqual(facts["ADDRESS"], "127.0.0.1")
        self.assertEqual(facts["PORT"], str(caller.sock.getsockname()[1]))
        self.assertEqual(facts["CALLED_PORT"], str(modem.port))
        self.assertEqual(facts["TERMINAL"], "xterm-256color")
        self.assertEqual((facts["ROWS"], facts["COLUMNS"]), ("50", "132"))
        self.assertEqual(facts["SPEED"], "33600")
        self.assertRegex(facts["START"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$")

        watcher = subprocess.Popen([sys.executable, "-c", WINCH_WATCHER, modem.path("COM1")],
                                   stdout=subprocess.PIPE, start_new_session=True)
        self.addCleanup(watcher.stdout.close)
        self.addCleanup(watcher.wait)
        self.addCleanup(watcher.kill)
        self.assertEqual(read_line(watcher), b"READY\n")
        caller.send_raw(TerminalCaller.naws(100, 40))
        self.assertEqual(read_line(watcher), b"WINCH 40 100\n")
        wait_for(self, lambda: read_caller_file(modem.path("COM1.caller"))["COLUMNS"] == "100",
                 "the caller file rewritten with the new size")
        watcher.kill()

        caller.close()
        line.expect(b"NO CARRIER")
        match = modem.wait_log(rb"call on COM1 from 127\.0\.0\.1 port \d+: answered .*, id (\S+)\n")
        self.assertEqual(match.group(1).decode(), facts["ID"])
        wait_for(self, lambda: not os.path.exists(modem.path("COM1.caller")), "the caller file removed")

    def test_a_client_that_refuses_both_gets_80_by_25_and_an_empty_terminal(self):
        modem = VirtualModem(self)
        line = LineProgram(self, modem.path("COM1"))
        line.command("ATE0")
        caller = TerminalCaller(self, modem.port)
        answer(line)

        def refused():
            caller._read_once(0.05)
            return (DO, TTYPE) in caller.negotiation and (DO, NAWS) in caller.negotiation
        wait_for(self, refused, "the terminal type and size asked for")
        caller.send(b"hello")
        self.assertEqual(line.expect(b"hello"), b"hello", "a client that refuses both goes on")
        facts = read_caller_file(modem.path("COM1.caller"))
        self.assertEqual((facts["TERMINAL"], facts["ROWS"], facts["COLUMNS"]), ("", "25", "80"))
        self.assertEqual(window_of(line.fd), (25, 80))

    def test_a_hostile_terminal_type_adds_no_line_to_the_caller_file(self):
        modem = VirtualModem(self)
        line = LineProgram(self, modem.path("COM1"))
        line.command("ATE0")
        caller = TerminalCaller(self, modem.port, terminal=b"ansi\r\nADDRESS=10.0.0.1;$(reboot)" + b"x" * 20)
        line.expect(b"RING")

        def told():
            caller._read_once(0.05)
            return caller.asked
        wait_for(self, told, "the terminal type asked for")
        caller.send(b"<sync>")
        line.write(b"ATA\r")
        line.expect_regex(rb"CONNECT \d+\r\n")
        wait_for(self, lambda: read_caller_file(modem.path("COM1.caller"))["TERMINAL"], "the terminal type")
        with open(modem.path("COM1.caller")) as text:
            lines = text.read().splitlines()
        self.assertEqual([entry.split("=", 1)[0] for entry in lines].count("ADDRESS"), 1)
        facts = dict(entry.split("=", 1) for entry in lines)
        self.assertEqual(facts["ADDRESS"], "127.0.0.1")
        self.assertRegex(facts["TERMINAL"], r"^[a-z0-9._@:+-]{1,40}$")
        self.assertEqual(facts["TERMINAL"], "ansiaddress_10.0.0.1___reboot_xxxxxxxxxx")


def proxy_v1(source, port):
    return f"PROXY TCP4 {source} 127.0.0.1 {port} 23\r\n".encode()


def proxy_v2(source, port):
    block = socket.inet_pton(socket.AF_INET6, source) + socket.inet_pton(socket.AF_INET6, "::1")
    block += struct.pack(">HH", port, 23)
    return b"\r\n\r\n\x00\r\nQUIT\n" + bytes([0x21, 0x21]) + struct.pack(">H", len(block)) + block


class ProxyHeaders(unittest.TestCase):

    def test_the_carried_address_is_the_callers_in_caller_id_the_log_and_the_caller_file(self):
        for version, header, address, port in (("v1", proxy_v1("192.0.2.7", 51234), "192.0.2.7", 51234),
                                               ("v2", proxy_v2("2001:db8::7", 443), "2001:db8::7", 443)):
            with self.subTest(version):
                modem = VirtualModem(self, args=["--proxy-from", "127.0.0.0/8"])
                line = LineProgram(self, modem.path("COM1"))
                line.command("ATE0")
                line.command("AT+VCID=1")
                caller = TerminalCaller(self, modem.port, preface=header)
                line.expect(b"NMBR = " + address.encode() + b"\r\n")
                line.write(b"ATA\r")
                line.expect_regex(rb"CONNECT \d+\r\n")
                caller.send(b"typed")
                self.assertEqual(line.expect(b"typed"), b"typed", "nothing of the header reaches the line")
                facts = read_caller_file(modem.path("COM1.caller"))
                self.assertEqual((facts["ADDRESS"], facts["PORT"]), (address, str(port)))
                caller.close()
                modem.wait_log(rb"call on COM1 from " + address.encode() + rb" port %d: answered" % port)

    def test_a_ban_falls_on_the_carried_address_not_on_the_proxy(self):
        modem = VirtualModem(self, args=["--proxy-from", "127.0.0.1", "--rate", "1/60", "--per-address", "0"])
        line = LineProgram(self, modem.path("COM1"))
        line.command("ATE0")
        TerminalCaller(self, modem.port, preface=proxy_v1("192.0.2.7", 1000))
        line.expect(b"RING")
        second = TerminalCaller(self, modem.port, preface=proxy_v1("192.0.2.7", 1001))
        second.expect(b"Too many connections; try again later.\r\n")
        modem.wait_log(rb"korvex-vmodem: refused 192\.0\.2\.7: banned\n")
        self.assertNotRegex(modem.log, r"refused 127\.0\.0\.1\b")

    def test_headers_from_elsewhere_and_none_from_a_proxy_are_refused(self):
        # A proxy's connection is judged before any line rings; a caller's
        # forged header may come after its line rang once.
        cases = (("forged v1 from a caller", ["--proxy-from", "10.0.0.0/8"], proxy_v1("192.0.2.7", 1), True),
                 ("forged v2 from a caller", [], proxy_v2("2001:db8::7", 1), True),
                 ("a proxy without its header", ["--proxy-from", "127.0.0.1"], b"hello there\r\n", False),
                 ("a malformed header", ["--proxy-from", "127.0.0.1"], b"PROXY TCP4 999.0.2.7 127.0.0.1 1 2\r\n",
                  False))
        for name, args, preface, may_ring in cases:
            with self.subTest(name):
                modem = VirtualModem(self, args=args)
                line = LineProgram(self, modem.path("COM1"))
                line.command("ATE0")
                caller = TerminalCaller(self, modem.port, preface=preface)
                caller.expect(b"Connection refused.\r\n")
                caller.expect_end()
                modem.wait_log(rb"korvex-vmodem: refused 127\.0\.0\.1: proxy-header\n")
                if not may_ring:
                    self.assertNotIn(b"RING", line.quiet_for(0.3))
                self.assertFalse(os.path.exists(modem.path("COM1.caller")))
                self.assertNotIn("192.0.2.7", modem.log)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@unittest.skipUnless(shutil.which("haproxy"), "Debian's haproxy is not installed")
class Haproxy(unittest.TestCase):

    def start_haproxy(self, modem_port):
        directory = self.enterContext(tempfile.TemporaryDirectory())
        ports = {"send-proxy": free_port(), "send-proxy-v2": free_port()}
        config = "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 60s\n  timeout server 60s\n"
        for name, port in ports.items():
            config += (f"listen {name}\n  bind 127.0.0.1:{port}\n"
                       f"  server modem 127.0.0.1:{modem_port} {name}\n")
        path = os.path.join(directory, "haproxy.cfg")
        with open(path, "w") as out:
            out.write(config)
        process = subprocess.Popen([shutil.which("haproxy"), "-db", "-f", path], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(process.wait)
        self.addCleanup(process.terminate)
        for port in ports.values():
            def listening():
                with socket.socket() as probe:
                    try:
                        probe.bind(("127.0.0.1", port))
                    except OSError:
                        return True
                return False
            wait_for(self, listening, f"haproxy on port {port}")
        time.sleep(0.2)  # bound; listening a moment later
        return ports

    def test_both_versions_give_the_callers_address_and_a_ban_falls_on_it(self):
        modem = VirtualModem(self, args=["--proxy-from", "127.0.0.1", "--rate", "1/60", "--per-address", "0"])
        ports = self.start_haproxy(modem.port)
        for source, option in (("127.0.0.9", "send-proxy"), ("127.0.0.10", "send-proxy-v2")):
            with self.subTest(option):
                # Each call's end drops the carrier: the line is opened afresh, as KORVEX does.
                line = LineProgram(self, modem.path("COM1"))
                line.command("ATE0")
                line.command("AT+VCID=1")
                caller = TerminalCaller(self, ports[option], source=source)
                line.expect(b"NMBR = " + source.encode() + b"\r\n")
                line.write(b"ATA\r")
                line.expect_regex(rb"CONNECT \d+\r\n")
                facts = read_caller_file(modem.path("COM1.caller"))
                self.assertEqual((facts["ADDRESS"], facts["PORT"]), (source, str(caller.sock.getsockname()[1])))
                caller.close()
                line.expect(b"NO CARRIER")
                line.expect_end()
                line.close()
                modem.wait_log(rb"call on COM1 from " + source.encode() + rb" port \d+: answered")
                wait_for(self, lambda: not os.path.exists(modem.path("COM1.caller")), "the caller file removed")
        again = TerminalCaller(self, ports["send-proxy-v2"], source="127.0.0.9")
        again.expect(b"Too many connections; try again later.\r\n")
        modem.wait_log(rb"korvex-vmodem: refused 127\.0\.0\.9: banned\n")
        self.assertNotRegex(modem.log, r"refused 127\.0\.0\.1\b")


if __name__ == "__main__":
    unittest.main()


class RloginCaller(ByteStream):
    """A small rlogin client of the test's own (RFC 1282): the four start
    strings, the server's NUL, its urgent request for the window size, and
    window messages on demand."""

    def __init__(self, case, port, start):
        super().__init__()
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        case.addCleanup(self.sock.close)
        self.sock.sendall(start)
        self.answer = self.sock.recv(1)
        self.control = None
        self.sock.setblocking(False)  # urgent data never makes the socket readable
        deadline = time.monotonic() + TIMEOUT
        while self.control is None and time.monotonic() < deadline:
            try:
                self.control = self.sock.recv(1, socket.MSG_OOB)
            except OSError:
                time.sleep(0.01)
        self.sock.setblocking(False)

    def window(self, rows, columns):
        self.sock.sendall(b"\xff\xffss" + struct.pack(">HHHH", rows, columns, 0, 0))

    def _read_once(self, timeout):
        ready, _, _ = select.select([self.sock], [], [], max(timeout, 0))
        if not ready:
            return False
        try:
            data = self.sock.recv(65536)
        except BlockingIOError:
            return False
        if not data:
            self.ended = True
            return False
        self.buffer += data
        return True


class Rlogin(unittest.TestCase):

    def test_user_terminal_and_window_reach_the_bbs_and_the_server_name_is_not_kept(self):
        modem = VirtualModem(self, args=["--rlogin", "127.0.0.1:0"])
        port = int(modem.wait_log(rb"listening on 127\.0\.0\.1:(\d+) \(rlogin\)").group(1))
        line = LineProgram(self, modem.path("COM1"))
        line.command("ATE0")
        line.command("AT+VCID=1")
        caller = RloginCaller(self, port, b"\0alice\0s3cret-pass\0ansi-bbs/38400\0")
        self.assertEqual(caller.answer, b"\0")
        self.assertTrue(caller.control and caller.control[0] & 0x80, "the window size is asked for")
        caller.window(30, 100)
        line.expect(b"NAME = alice\r\n")
        line.write(b"ATA\r")
        line.expect_regex(rb"CONNECT \d+\r\n")
        wait_for(self, lambda: window_of(line.fd) == (30, 100), "the window size on the line")
        wait_for(self, lambda: read_caller_file(modem.path("COM1.caller"))["ROWS"] == "30", "the size in the file")
        facts = read_caller_file(modem.path("COM1.caller"))
        self.assertEqual((facts["PROTOCOL"], facts["USER"], facts["TERMINAL"]), ("rlogin", "alice", "ansi-bbs"))
        self.assertEqual((facts["ROWS"], facts["COLUMNS"]), ("30", "100"))

        # Data both ways unchanged, 0xFF included; a window message never reaches the line.
        caller.sock.setblocking(True)
        caller.sock.sendall(b"ab\xffcd")
        caller.window(40, 120)
        caller.sock.sendall(b"ef<end>")
        caller.sock.setblocking(False)
        self.assertEqual(line.expect(b"<end>"), b"ab\xffcdef<end>")
        wait_for(self, lambda: window_of(line.fd) == (40, 120), "the new window size on the line")
        line.write(b"\xff\x00bytes<back>")
        self.assertEqual(caller.expect(b"<back>"), b"\xff\x00bytes<back>")

        caller.sock.close()
        line.expect(b"NO CARRIER")
        modem.wait_log(rb"call on COM1 from alice@127\.0\.0\.1 port \d+: answered")
        self.assertNotIn("s3cret", modem.log)
        wait_for(self, lambda: not os.path.exists(modem.path("COM1.caller")), "the caller file removed")


@unittest.skipUnless(shutil.which("ssh"), "no ssh: install openssh-client (scripts/packages)")
class SshTerminal(unittest.TestCase):

    def test_the_pty_requests_type_and_size_and_its_window_changes_reach_the_bbs(self):
        directory = self.enterContext(tempfile.TemporaryDirectory())
        modem = VirtualModem(self, directory=directory,
                             args=["--ssh", "127.0.0.1:0", "--host-key", os.path.join(directory, "key")])
        line = LineProgram(self, modem.path("COM1"))
        line.command("ATE0")
        # OpenSSH's client on a terminal of its own, 40 x 120, TERM=vt220.
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))

        def controlling_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        command = ["ssh", "-tt", "-e", "none", "-p", str(modem.ssh_port), "-o", "StrictHostKeyChecking=no",
                   "-o", f"UserKnownHostsFile={os.path.join(directory, 'known_hosts')}", "-o", "BatchMode=yes",
                   "-o", "LogLevel=ERROR", "-F", "/dev/null", "alice@127.0.0.1"]
        client = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave, preexec_fn=controlling_terminal,
                                  env={**os.environ, "TERM": "vt220"})
        os.close(slave)
        self.addCleanup(client.wait)
        self.addCleanup(client.terminate)
        line.expect(b"RING")
        line.write(b"ATA\r")
        line.expect_regex(rb"CONNECT \d+\r\n")
        facts = read_caller_file(modem.path("COM1.caller"))
        self.assertEqual((facts["PROTOCOL"], facts["USER"], facts["TERMINAL"]), ("ssh", "alice", "vt220"))
        self.assertEqual((facts["ROWS"], facts["COLUMNS"]), ("40", "120"))
        self.assertEqual(window_of(line.fd), (40, 120))
        fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 132, 0, 0))  # SIGWINCH to ssh
        wait_for(self, lambda: window_of(line.fd) == (50, 132), "the window change on the line")
        wait_for(self, lambda: read_caller_file(modem.path("COM1.caller"))["ROWS"] == "50", "the file rewritten")


@unittest.skipUnless(shutil.which("rlogin"), "no rlogin: Debian's rsh-redone-client is not installed")
class DebianRlogin(unittest.TestCase):

    def test_debians_rlogin_gives_its_user_terminal_and_window_and_resizes(self):
        import pwd
        modem = VirtualModem(self, args=["--rlogin", "127.0.0.1:0"])
        port = int(modem.wait_log(rb"listening on 127\.0\.0\.1:(\d+) \(rlogin\)").group(1))
        line = LineProgram(self, modem.path("COM1"))
        line.command("ATE0")
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 33, 99, 0, 0))

        def controlling_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        client = subprocess.Popen([shutil.which("rlogin"), "-l", "guest", "-p", str(port), "127.0.0.1"],
                                  stdin=slave, stdout=slave, stderr=slave, preexec_fn=controlling_terminal,
                                  env={**os.environ, "TERM": "ansi-bbs"})
        os.close(slave)
        self.addCleanup(client.wait)
        self.addCleanup(client.terminate)
        line.expect(b"RING")
        line.write(b"ATA\r")
        line.expect_regex(rb"CONNECT \d+\r\n")
        wait_for(self, lambda: window_of(line.fd) == (33, 99), "the client's window on the line")
        facts = read_caller_file(modem.path("COM1.caller"))
        # The client user name is the caller's own login; the server user name is kept nowhere.
        self.assertEqual((facts["PROTOCOL"], facts["USER"], facts["TERMINAL"]),
                         ("rlogin", pwd.getpwuid(os.getuid()).pw_name, "ansi-bbs"))
        with open(modem.path("COM1.caller")) as text:
            self.assertNotIn("guest", text.read())
        os.write(master, b"typed<end>")
        self.assertTrue(line.expect(b"<end>").endswith(b"typed<end>"))
        fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 44, 111, 0, 0))
        wait_for(self, lambda: window_of(line.fd) == (44, 111), "the resize on the line")
