"""Several lines, one node each: four nodes at once, each with its own
directory, virtual modem, wrapper loop and lock, and scripts/korvex-node
running a node in a detached tmux session."""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from harness import KorvexTestCase, TIMEOUT, korvex_binary, require_binary, split_lines
from test_wrapper_kit import (LAST_START, TOP, Node, bbs_call, fax_call, processes_in,
                              vmodem_binary, vmodem_listens)

NODE_SCRIPT = os.path.join(TOP, "scripts", "korvex-node")
PLAY_TIMEOUT = 120.0


def lock_owner(path: str) -> int:
    with open(path) as lock:
        return int(lock.read().strip())


class FourNodes(KorvexTestCase):

    def setUp(self):
        require_binary(self)

    def test_four_nodes_take_their_calls_side_by_side(self):
        # Each node's callers come at speeds of its own, so that a call that
        # reached the wrong node would show.
        speeds = {1: ("1200", "2400"), 2: ("9600", "14400"),
                  3: ("19200", "28800"), 4: ("33600", "57600")}
        nodes = {}
        for number, (first, second) in speeds.items():
            calls = (bbs_call(first, f"node{number}a") + fax_call(2)
                     + bbs_call(second, f"node{number}b") + fax_call(1) + LAST_START)
            nodes[number] = Node(self, calls=calls)
        for node in nodes.values():
            node.start()
        for node in nodes.values():
            node.wait_calls_played(PLAY_TIMEOUT)
            node.wait_main_screen()

        # All four wait for their next caller, each holding the lock of its
        # own line.
        devices = {node.device for node in nodes.values()}
        self.assertEqual(len(devices), 4, "the nodes share a line")
        for number, node in nodes.items():
            self.assertTrue(os.path.exists(node.lock_file), f"node {number} holds no lock")
            owner = lock_owner(node.lock_file)
            self.assertEqual(os.readlink(f"/proc/{owner}/cwd"), node.directory,
                             f"node {number}'s lock is held by a process of another node")

        for number, node in nodes.items():
            with self.subTest(node=number):
                self.assertEqual(node.terminate_korvex(), 0, node.dump())
                first, second = speeds[number]
                self.assertEqual(node.read_file("KORVEX.STS"), b"2\r\n2\r\n0\r\n")
                log = split_lines(node.read_file("KORVEX.LOG"))[3:]
                self.assertEqual([line[18:] for line in log],
                                 [f"Incoming BBS Call! CONNECT {first}",
                                  "Incoming Fax Call! CONNECT 9600/FAX",
                                  f"Incoming BBS Call! CONNECT {second}",
                                  "Incoming Fax Call! CONNECT 9600/FAX"])
                record = node.record("demo-bbs.log")
                self.assertEqual(len(record), 2, record)
                self.assertIn(f"call at {first} bps on COM1 (-p1): typed 'node{number}a'", record[0])
                self.assertIn(f"call at {second} bps on COM1 (-p1): typed 'node{number}b'", record[1])
                faxes = node.record("demo-fax.log")
                self.assertEqual(len(faxes), 2, faxes)
                for entry, pages in zip(faxes, (2, 1)):
                    self.assertRegex(entry, f"fax on COM1: {pages} page\\(s\\), .* ended by EOP$")
                self.assertFalse(node.holds_lock(), "lock file left")
                self.assertEqual(processes_in(node.directory), [])


class FourTelnetNodes(KorvexTestCase):
    """Four nodes behind one virtual modem on one port: callers ring the
    first free line, as on a hunt group of telephone lines."""

    def setUp(self):
        require_binary(self)
        if not vmodem_listens():
            self.skipTest("this virtual modem takes no telnet callers (no --listen)")

    def receive_until(self, caller: socket.socket, received: bytearray, text: bytes,
                      what: str) -> None:
        deadline = time.monotonic() + TIMEOUT
        caller.settimeout(0.2)
        while text not in received:
            if time.monotonic() > deadline:
                self.fail(f"{what} did not get {text!r}: {bytes(received)!r}")
            try:
                data = caller.recv(4096)
            except socket.timeout:
                continue
            if not data:
                self.fail(f"{what}'s call ended before {text!r}: {bytes(received)!r}")
            received += data

    def test_four_callers_at_once_each_reach_a_node_of_their_own(self):
        nodes = [Node(self) for _ in range(4)]
        aside = nodes[0].aside
        output = open(os.path.join(aside, "hunt.out"), "w+b")
        self.addCleanup(output.close)
        # Four callers from one address: more than the flood guard lets in
        # by default, so its per-address limit is lifted here.
        modem = subprocess.Popen([vmodem_binary(), "--listen", "127.0.0.1:0", "--per-address", "0",
                                  *[node.path("COM1") for node in nodes]],
                                 cwd=aside, stdin=subprocess.DEVNULL, stdout=output,
                                 stderr=subprocess.STDOUT)
        self.addCleanup(lambda: modem.poll() is None and (modem.terminate(), modem.wait()))
        deadline = time.monotonic() + TIMEOUT
        port = None
        while port is None or not all(os.path.islink(node.path("COM1")) for node in nodes):
            with open(output.name, "rb") as text:
                found = re.search(rb"listening on \S+:(\d+)", text.read())
            port = int(found.group(1)) if found else None
            if modem.poll() is not None or time.monotonic() > deadline:
                self.fail("the virtual modem is not ready")
            time.sleep(0.02)
        for node in nodes:
            node.device = os.path.realpath(node.path("COM1"))
            node.start(modem=False)
        for node in nodes:
            node.wait_main_screen()

        # One caller after the other, each call staying up: at the end all
        # four calls are up at once, one on each node.
        callers, received = [], []
        for number in range(4):
            caller = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
            self.addCleanup(caller.close)
            callers.append(caller)
            received.append(bytearray())
            self.receive_until(caller, received[number], b"press Enter: ", f"caller {number}")
        for number, caller in enumerate(callers):
            caller.sendall(f"caller{number}\r\n".encode())
        for number, caller in enumerate(callers):
            self.receive_until(caller, received[number], b"Goodbye!", f"caller {number}")

        typed = []
        for node in nodes:
            node.wait_until(lambda: node._text(12, 29, 3).strip() == "1"
                            and "Waiting for Caller..." in node._text(9), "KORVEX back, BBS 1")
            self.assertEqual(node.terminate_korvex(), 0, node.dump())
            self.assertEqual(node.read_file("KORVEX.STS"), b"1\r\n0\r\n0\r\n")
            record = node.record("demo-bbs.log")
            self.assertEqual(len(record), 1, record)
            typed.append(re.search(r"typed '(caller\d)'", record[0]).group(1))
            self.assertFalse(node.holds_lock(), "lock file left")
            self.assertEqual(processes_in(node.directory), [])
        self.assertEqual(sorted(typed), ["caller0", "caller1", "caller2", "caller3"])


class NodeInTmux(unittest.TestCase):
    """scripts/korvex-node on a tmux server of the test's own."""

    def setUp(self):
        require_binary(self)
        if not shutil.which("tmux"):
            self.skipTest("tmux is not installed")
        if not os.access(vmodem_binary(), os.X_OK):
            self.fail(f"no vmodem at {vmodem_binary()} (set VMODEM_BIN)")
        self.top = os.path.realpath(tempfile.mkdtemp(prefix="korvex-tmux-"))
        self.addCleanup(shutil.rmtree, self.top, ignore_errors=True)
        self.env = dict(os.environ, TMUX_TMPDIR=self.top, TERM="xterm-256color", TZ="UTC")
        self.env.pop("TMUX", None)
        self.node = os.path.join(self.top, "node.1")
        os.mkdir(self.node)
        with open(os.path.join(self.node, "KORVEX.CFG"), "w") as config:
            config.write("CM=1\r\nMI=ATZ\r\nAS=ATA\r\nMR=ATZ\r\nBB=./demo-bbs\r\nCP=-p\r\nRC=2\r\n")
        with open(os.path.join(self.node, "korvex-loop.conf"), "w") as settings:
            settings.write(f"KORVEX={korvex_binary()}\n")
        with open(os.path.join(self.top, "calls.vms"), "w") as script:
            script.write("expect ATZ\nwait 60\n")
        self.vmodem = subprocess.Popen([vmodem_binary(), "--script", "calls.vms",
                                        os.path.join(self.node, "COM1")],
                                       cwd=self.top, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (self.vmodem.terminate(), self.vmodem.wait()))

    def tmux(self, *arguments: str, server: str | None = None) -> subprocess.CompletedProcess:
        prefix = ["tmux"] + (["-L", server] if server else [])
        return subprocess.run(prefix + list(arguments), env=self.env, capture_output=True,
                              text=True, timeout=TIMEOUT)

    def korvex_node(self, *arguments: str) -> subprocess.CompletedProcess:
        return subprocess.run([NODE_SCRIPT, *arguments], env=self.env, capture_output=True,
                              text=True, timeout=TIMEOUT, cwd=self.top)

    def wait_pane(self, text: str, session: str, server: str | None) -> str:
        deadline = time.monotonic() + TIMEOUT
        while True:
            shown = self.tmux("capture-pane", "-p", "-t", session, server=server).stdout
            if text in shown:
                return shown
            if time.monotonic() > deadline:
                self.fail(f"{text!r} not in the pane:\n{shown}")
            time.sleep(0.1)

    def wait_gone(self, session: str, server: str | None) -> None:
        deadline = time.monotonic() + TIMEOUT
        while self.tmux("has-session", "-t", "=" + session, server=server).returncode == 0:
            if time.monotonic() > deadline:
                self.fail(f"the session {session} is still there")
            time.sleep(0.1)

    def check_node(self, server: str | None) -> None:
        self.addCleanup(self.tmux, "kill-server", server=server)
        # The "." of the directory's name is no part of a tmux name.
        session = "korvex-node_1"
        started = self.korvex_node(*(["--server", server] if server else []), self.node)
        self.assertEqual(started.returncode, 0, started.stderr)
        attach = f"tmux{' -L ' + server if server else ''} attach -t {session}"
        self.assertIn(attach, started.stdout)
        shown = self.wait_pane("Waiting for Caller...", session, server)
        self.assertIn("[ KORVEX V1.0 ]", shown)
        size = self.tmux("display-message", "-p", "-t", session, "#{pane_width}x#{pane_height}",
                         server=server).stdout.strip()
        self.assertEqual(size, "80x25")

        again = self.korvex_node(*(["--server", server] if server else []), self.node)
        self.assertNotEqual(again.returncode, 0, "a second start of a running node")
        self.assertIn(f"already runs in the tmux session {session}", again.stderr)
        self.assertEqual(len([p for p in processes_in(self.node) if "korvex-loop" in p[1]]), 1,
                         "a second loop on the node")

        # Alt-X in the node's screen: KORVEX terminates, the loop and the
        # session end with it.
        self.tmux("send-keys", "-t", session, "M-x", server=server)
        self.wait_gone(session, server)
        deadline = time.monotonic() + TIMEOUT
        while processes_in(self.node) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(processes_in(self.node), [])

    def test_node_runs_in_a_tmux_session_named_after_it(self):
        self.check_node(server=None)

    def test_node_runs_on_a_tmux_server_of_its_own(self):
        self.check_node(server="korvex-node.1-test")

    def test_bad_arguments_are_refused(self):
        for arguments, message in ((["/nonexistent/node"], "is no directory"),
                                   ([], "usage"), (["a", "b"], "usage"),
                                   (["--server"], "usage")):
            with self.subTest(arguments=arguments):
                run = self.korvex_node(*arguments)
                self.assertNotEqual(run.returncode, 0)
                self.assertIn(message, run.stderr)


if __name__ == "__main__":
    unittest.main()
