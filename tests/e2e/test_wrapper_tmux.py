"""scripts/korvex-node running a node in tmux as a sysop meets it: attached
from an ordinary 80 x 24 terminal and left again, stopped each way with
nothing left on the line, listed, and refused a directory that is no node.
The node's line is a virtual modem taking telnet callers."""

import fcntl
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import termios
import time
import unittest

from harness import TIMEOUT, korvex_binary, lock_file_for, require_binary
from test_wrapper_kit import EXAMPLES, STAND_INS, TOP, processes_in, vmodem_binary, vmodem_listens

NODE_SCRIPT = os.path.join(TOP, "scripts", "korvex-node")
CONFIG = "CM=1\r\nMI=ATZ\r\nAS=ATA\r\nMR=ATZ\r\nBB=./demo-bbs\r\nCP=-p\r\nRC=2\r\n"


class NodeInTmuxAsUsed(unittest.TestCase):

    def setUp(self):
        require_binary(self)
        if not shutil.which("tmux"):
            self.skipTest("tmux is not installed")
        if not vmodem_listens():
            self.skipTest("this virtual modem takes no telnet callers (no --listen)")
        self.top = os.path.realpath(tempfile.mkdtemp(prefix="korvex-tmux-"))
        self.addCleanup(shutil.rmtree, self.top, ignore_errors=True)
        # A tmux of the test's own: its sockets under the test's directory.
        self.env = dict(os.environ, TMUX_TMPDIR=self.top, TERM="xterm-256color", TZ="UTC")
        self.env.pop("TMUX", None)
        self.addCleanup(self.kill_servers)
        self.node = os.path.join(self.top, "node7")
        os.mkdir(self.node)
        with open(os.path.join(self.node, "KORVEX.CFG"), "w", newline="") as config:
            config.write(CONFIG)
        with open(os.path.join(self.node, "korvex-loop.conf"), "w") as settings:
            settings.write(f"KORVEX={korvex_binary()}\nRETRY_DELAY=1\nSYSLOG=no\n")
        for name in STAND_INS:
            shutil.copy(os.path.join(EXAMPLES, name), self.node)
        aside = os.path.join(self.top, "modem")
        os.mkdir(aside)
        self.modem_output = open(os.path.join(aside, "modem.out"), "w+b")
        self.addCleanup(self.modem_output.close)
        self.vmodem = subprocess.Popen([vmodem_binary(), "--listen", "127.0.0.1:0",
                                        os.path.join(self.node, "COM1")],
                                       cwd=aside, stdin=subprocess.DEVNULL,
                                       stdout=self.modem_output, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: (self.vmodem.terminate(), self.vmodem.wait()))
        deadline = time.monotonic() + TIMEOUT
        self.port = None
        while self.port is None or not os.path.islink(os.path.join(self.node, "COM1")):
            with open(self.modem_output.name, "rb") as text:
                found = re.search(rb"listening on \S+:(\d+)", text.read())
            self.port = int(found.group(1)) if found else None
            if self.vmodem.poll() is not None or time.monotonic() > deadline:
                self.fail("the virtual modem is not ready")
            time.sleep(0.02)
        self.lock = lock_file_for(os.path.realpath(os.path.join(self.node, "COM1")))

    def kill_servers(self):
        for server in (None, "korvex-node7"):
            self.tmux("kill-server", server=server)
        deadline = time.monotonic() + TIMEOUT
        while processes_in(self.node) and time.monotonic() < deadline:
            time.sleep(0.1)
        for pid, _ in processes_in(self.node):
            os.kill(pid, signal.SIGKILL)

    def tmux(self, *arguments: str, server: str | None = None) -> subprocess.CompletedProcess:
        prefix = ["tmux"] + (["-L", server] if server else [])
        return subprocess.run(prefix + list(arguments), env=self.env, capture_output=True,
                              text=True, timeout=TIMEOUT)

    def korvex_node(self, *arguments: str) -> subprocess.CompletedProcess:
        return subprocess.run([NODE_SCRIPT, *arguments], env=self.env, capture_output=True,
                              text=True, timeout=TIMEOUT, cwd=self.top)

    def pane(self, server: str | None) -> str:
        return self.tmux("capture-pane", "-p", "-t", "korvex-node7", server=server).stdout

    def wait_pane(self, condition, what: str, server: str | None = None) -> str:
        deadline = time.monotonic() + TIMEOUT
        while True:
            shown = self.pane(server)
            if condition(shown):
                return shown
            if time.monotonic() > deadline:
                self.fail(f"{what}: not in the pane:\n{shown}\n--- loop log ---\n{self.loop_log()}")
            time.sleep(0.1)

    def loop_log(self) -> str:
        try:
            with open(os.path.join(self.node, "korvex-loop.log")) as log:
                return log.read()
        except FileNotFoundError:
            return ""

    def start(self, server: str | None = None) -> None:
        started = self.korvex_node(*(["--server", server] if server else []), self.node)
        self.assertEqual(started.returncode, 0, started.stderr)
        self.wait_pane(lambda shown: "Waiting for Caller..." in shown, "the main screen", server)

    def wait_nothing_left(self, how: str) -> None:
        deadline = time.monotonic() + TIMEOUT
        while processes_in(self.node) or os.path.exists(self.lock):
            if time.monotonic() > deadline:
                self.fail(f"{how}: left {processes_in(self.node)}, lock "
                          f"{os.path.exists(self.lock)}\n{self.loop_log()}")
            time.sleep(0.1)

    def call(self) -> bytes:
        caller = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)
        with caller:
            received = bytearray()
            deadline = time.monotonic() + TIMEOUT
            while b"press Enter: " not in received:
                self.assertLess(time.monotonic(), deadline, f"no greeting: {bytes(received)!r}")
                received += caller.recv(4096)
            caller.sendall(b"small\r\n")
            while data := caller.recv(4096):
                received += data
        return bytes(received)

    def test_node_stopped_each_way_leaves_nothing_and_the_line_free(self):
        ways = [
            ("tmux kill-session", None,
             lambda: self.tmux("kill-session", "-t", "korvex-node7")),
            ("korvex-node --stop NAME", None, lambda: self.korvex_node("--stop", "node7")),
            ("korvex-node --stop DIRECTORY on a server of its own", "korvex-node7",
             lambda: self.korvex_node("--stop", self.node)),
            ("tmux kill-server", "korvex-node7",
             lambda: self.tmux("kill-server", server="korvex-node7")),
        ]
        for how, server, stop in ways:
            with self.subTest(how):
                self.start(server)
                self.assertTrue(os.path.exists(self.lock), "KORVEX holds no lock")
                stop()
                self.wait_nothing_left(how)
                self.assertIn("the loop ends", self.loop_log())
        # After all of it, a node starts on the line and answers.
        self.start()
        self.assertIn(b"Goodbye!", self.call())
        self.wait_pane(lambda shown: re.search(r"│\s+1\s+│\s+0\s+│", shown), "BBS counter 1")

    def test_node_stopped_during_a_call_ends_the_bbs_and_the_call(self):
        self.start()
        caller = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)
        self.addCleanup(caller.close)
        received = bytearray()
        while b"press Enter: " not in received:
            data = caller.recv(4096)
            self.assertTrue(data, f"the call ended early: {bytes(received)!r}")
            received += data
        self.assertTrue(any("demo-bbs" in command for _, command in processes_in(self.node)))
        stopped = self.korvex_node("--stop", "node7")
        self.assertEqual(stopped.returncode, 0, stopped.stderr)
        # --stop returns once the loop has ended its job.
        self.assertEqual([p for p in processes_in(self.node) if "demo-bbs" in p[1]], [])
        self.wait_nothing_left("--stop during a call")
        caller.settimeout(TIMEOUT)
        while caller.recv(4096):
            pass

    def test_attached_from_80_by_24_and_detached_the_node_answers_the_next_call(self):
        self.start()
        # A terminal of 80 x 24 attaches through korvex-node --attach.
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        client = subprocess.Popen([NODE_SCRIPT, "--attach", "node7"], env=self.env,
                                  stdin=slave, stdout=slave, stderr=slave, start_new_session=True,
                                  preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(slave)
        self.addCleanup(lambda: client.poll() is None and (client.kill(), client.wait()))
        deadline = time.monotonic() + TIMEOUT
        while self.tmux("list-clients", "-t", "korvex-node7").stdout.strip() == "":
            self.assertLess(time.monotonic(), deadline, "the client did not attach")
            os.read(master, 65536) if _readable(master) else time.sleep(0.05)
        # The client is used (a key KORVEX's main screen takes no action
        # on), as tmux sizes a window to the client most recently active;
        # it does so a moment later: the window is watched for a second.
        os.write(master, b"\x1b[A")
        for _ in range(10):
            size = self.tmux("display-message", "-p", "-t", "korvex-node7:",
                             "#{window_width}x#{window_height}").stdout.strip()
            self.assertEqual(size, "80x25", "the window shrank to the client")
            time.sleep(0.1)
        self.tmux("detach-client", "-s", "korvex-node7")
        client.wait(timeout=TIMEOUT)
        shown = self.pane(None)
        self.assertIn("Waiting for Caller...", shown)
        self.assertEqual(self.tmux("display-message", "-p", "-t", "korvex-node7:",
                                   "#{window_width}x#{window_height}").stdout.strip(), "80x25")
        received = self.call()
        self.assertIn(b"You are connected at", received)
        self.wait_pane(lambda shown: re.search(r"│\s+1\s+│\s+0\s+│", shown)
                       and "Waiting for Caller..." in shown, "KORVEX back after the call, BBS 1")
        self.assertNotIn("could not start", self.loop_log())

    def test_list_names_the_node_and_its_window_and_title_name_it(self):
        self.start(server="korvex-node7")
        listed = self.korvex_node("--list")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertRegex(listed.stdout, r"^node7\s+detached\s+" + re.escape(self.node)
                         + r"\s+\(tmux -L korvex-node7 attach -t korvex-node7; pid \d+\)$")
        shown = self.tmux("display-message", "-p", "-t", "korvex-node7:",
                          "#{window_name}|#{set-titles}|#{set-titles-string}",
                          server="korvex-node7").stdout.strip()
        self.assertEqual(shown, "node7|1|KORVEX #{window_name}")
        again = self.korvex_node(self.node)
        self.assertNotEqual(again.returncode, 0, "the node started twice on two servers")
        self.assertIn("tmux -L korvex-node7 attach -t korvex-node7", again.stderr)
        self.assertEqual(self.korvex_node("--stop", "korvex-node7").returncode, 0)
        self.wait_nothing_left("--stop")
        self.assertEqual(self.korvex_node("--list").stdout, "")
        for arguments, message in ((["--stop", "node7"], "no node node7 runs"),
                                   (["--attach", "nowhere"], "no node nowhere runs"),
                                   (["--bogus"], "unknown option --bogus")):
            with self.subTest(arguments=arguments):
                run = self.korvex_node(*arguments)
                self.assertNotEqual(run.returncode, 0)
                self.assertIn(message, run.stderr)

    def test_directory_without_korvex_cfg_is_refused_at_once(self):
        empty = os.path.join(self.top, "empty")
        os.mkdir(empty)
        run = self.korvex_node(empty)
        self.assertEqual(run.returncode, 1)
        self.assertIn("has no KORVEX.CFG", run.stderr)
        self.assertNotEqual(self.tmux("has-session", "-t", "=korvex-empty").returncode, 0)
        # A lower-case name is KORVEX's file too, as DOS names have no case.
        with open(os.path.join(empty, "korvex.cfg"), "w") as config:
            config.write(CONFIG)
        self.assertNotIn("has no KORVEX.CFG", self.korvex_node(empty).stderr)


def _readable(fd: int) -> bool:
    import select
    return bool(select.select([fd], [], [], 0.05)[0])


if __name__ == "__main__":
    unittest.main()
