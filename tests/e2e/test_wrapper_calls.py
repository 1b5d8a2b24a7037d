"""scripts/korvex-loop running build/korvex on the virtual modem over runs of
scripted calls: every call handed to the stand-in BBS or fax receiver,
KORVEX started again after each, counters and log matching the calls, and
nothing left behind."""

import fcntl
import os
import pty
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import termios
import time
import unittest

from harness import (FAKETIME_LIBRARY, KorvexTestCase, TIMEOUT, korvex_binary,
                     require_binary, split_lines)
from test_vmodem_ssh import SshClient
from test_wrapper_kit import (CALLS_PLAYED, EXAMPLES, LAST_START, NODE_CONFIG, START_UP_FAILED, Node, bbs_call,
                              fax_call, processes_in, vmodem_listens)

CALLS = 20
SPEEDS = ("300", "1200", "2400", "9600", "14400", "28800", "33600", "115200")
CALL_LINE = r"^\d\d-\d\d-\d\d \d\d:\d\d:\d\d Incoming (BBS|Fax) Call! (CONNECT .*)$"
PLAY_TIMEOUT = 120.0  # seconds for a run of calls: generous for a sanitizer build


def says_start_up_failures() -> bool:
    """Whether this KORVEX names a failed start on stderr: run where its
    line leads nowhere, on a pty terminal of its own."""
    directory = tempfile.mkdtemp(prefix="korvex-probe-")
    master, slave = pty.openpty()
    try:
        with open(os.path.join(directory, "KORVEX.CFG"), "w") as config:
            config.write("CM=1\r\nMI=ATZ\r\n")
        os.symlink(os.path.join(directory, "no-such-device"), os.path.join(directory, "COM1"))
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
        run = subprocess.run([korvex_binary()], cwd=directory, stdin=slave, stdout=slave,
                             stderr=subprocess.PIPE, timeout=TIMEOUT,
                             env=dict(os.environ, TERM="xterm-256color"))
        return START_UP_FAILED.encode() in run.stderr
    finally:
        os.close(master)
        os.close(slave)
        shutil.rmtree(directory, ignore_errors=True)


class WrapperCalls(KorvexTestCase):

    def setUp(self):
        require_binary(self)

    def finish(self, node: Node, lines: int) -> list[str]:
        """Waits for the script to end, terminates KORVEX and checks that
        the loop ended cleanly; the log's call lines."""
        node.wait_calls_played(PLAY_TIMEOUT)
        self.assertEqual(node.terminate_korvex(), 0, node.dump())
        self.assertIn("KORVEX terminated; the loop ends", node.loop_errors())
        self.assertFalse(node.holds_lock(), f"lock file left\n{node.dump()}")
        self.assertEqual(processes_in(node.directory), [], "processes left in the node")
        log = split_lines(node.read_file("KORVEX.LOG"))
        self.assertEqual(len(log), 3 + lines, f"one log line per call: {log}")
        return log[3:]

    def test_twenty_bbs_calls_each_reach_the_bbs_with_their_speed(self):
        speeds = [SPEEDS[n % len(SPEEDS)] for n in range(CALLS)]
        calls = "".join(bbs_call(speed, f"caller{n}") for n, speed in enumerate(speeds))
        node = Node(self, calls=calls + LAST_START).start()
        lines = self.finish(node, CALLS)
        self.assertEqual(node.read_file("KORVEX.STS"), b"%d\r\n0\r\n0\r\n" % CALLS)
        for n, (line, speed) in enumerate(zip(lines, speeds)):
            self.assertRegex(line, CALL_LINE)
            self.assertTrue(line.endswith(f" Incoming BBS Call! CONNECT {speed}"), line)
        record = node.record("demo-bbs.log")
        self.assertEqual(len(record), CALLS, record)
        for n, (entry, speed) in enumerate(zip(record, speeds)):
            self.assertIn(f"call at {speed} bps on COM1 (-p1): typed 'caller{n}', ended by Enter",
                          entry)
        self.assertEqual(node.loop_errors().count("BBS call: running ./demo-bbs "), CALLS)
        # The caller saw the greeting with the speed and the echo of the keys.
        transcript = node.modem_text()
        for speed in set(speeds):
            self.assertIn(f"You are connected at {speed} bps.", transcript)
        self.assertIn("You typed: caller19", transcript)

    def test_twenty_fax_calls_each_reach_the_fax_receiver(self):
        calls = "".join(fax_call(1 + n % 3) for n in range(CALLS))
        node = Node(self, calls=calls + LAST_START).start()
        lines = self.finish(node, CALLS)
        self.assertEqual(node.read_file("KORVEX.STS"), b"0\r\n%d\r\n0\r\n" % CALLS)
        for line in lines:
            self.assertTrue(line.endswith(" Incoming Fax Call! CONNECT 9600/FAX"), line)
        record = node.record("demo-fax.log")
        self.assertEqual(len(record), CALLS, record)
        for n, entry in enumerate(record):
            self.assertIn(f"fax on COM1: {1 + n % 3} page(s)", entry)
            self.assertTrue(entry.endswith("ended by EOP"), entry)
        self.assertEqual(node.loop_errors().count("fax call: running ./demo-fax -p1"), CALLS)

    def test_calls_of_the_scripted_demonstration_are_all_served(self):
        # examples/demo-calls.vms with its pauses cut short and a note before
        # the line's last long wait: every call it plays must still come out.
        with open(os.path.join(EXAMPLES, "demo-calls.vms")) as script:
            calls = script.read()
        calls = re.sub(r"(?m)^wait 86400$", f"note {CALLS_PLAYED}\nwait 86400", calls)
        calls = re.sub(r"(?m)^wait (?!86400)\d+$", "wait 0.2", calls)
        node = Node(self, calls=calls)
        node.start()
        node.wait_calls_played(PLAY_TIMEOUT)
        lines = self.finish(node, 4)
        self.assertEqual([line[18:] for line in lines],
                         ["Incoming BBS Call! CONNECT 2400", "Incoming Fax Call! CONNECT 9600/FAX",
                          "Incoming BBS Call! CONNECT 14400/ARQ",
                          "Incoming BBS Call! CONNECT 33600"])
        self.assertEqual(node.read_file("KORVEX.STS"), b"3\r\n1\r\n0\r\n")
        self.assertEqual(len(node.record("demo-bbs.log")), 3)
        self.assertIn("2 page(s)", node.record("demo-fax.log")[0])

    def test_missing_fax_command_is_reported_and_the_next_call_is_served(self):
        node = Node(self, settings="RETRY_DELAY=1\n",
                    calls=fax_call() + bbs_call("2400") + LAST_START).start()
        lines = self.finish(node, 2)
        self.assertEqual(node.read_file("KORVEX.STS"), b"1\r\n1\r\n0\r\n")
        self.assertIn("fax call, but no FAX_COMMAND is set", node.loop_errors())
        self.assertEqual(len(node.record("demo-bbs.log")), 1)
        self.assertRegex(lines[1], r"Incoming BBS Call! CONNECT 2400$")

    def test_caller_who_rings_while_the_menu_is_open_is_answered_after_it(self):
        # MO is a bare AT here: the script sees from it that the menu is open.
        node = Node(self, calls="expect ATZ\nexpect AT\nsend RING\nsend RING\nexpect ATA\n"
                                "send CONNECT 2400\nsend hi\n" + LAST_START)
        node.write_config(dict(NODE_CONFIG, MO="AT"))
        node.start()
        node.wait_main_screen()
        # The modem has taken ATZ in, so that AT comes to it on a read of
        # its own (it judges only the first awaited line of a read).
        node.wait_until(lambda: "<- ATZ" in node.modem_text(), "the modem to take ATZ")
        node.send(b"\x1bm")
        node.wait_find("View Activity Log")
        node.wait_until(lambda: node.modem_text().count("-> RING") == 2, "both rings sent")
        self.assertNotIn("<- ATA", node.modem_text(), "answered while the menu was open")
        node.send_esc()
        lines = self.finish(node, 1)
        self.assertRegex(lines[0], r"Incoming BBS Call! CONNECT 2400$")
        self.assertIn("typed 'hi'", node.record("demo-bbs.log")[0])

    def test_event_runs_its_job_and_korvex_comes_back(self):
        if not os.path.exists(FAKETIME_LIBRARY):
            self.skipTest("libfaketime is not installed")
        # The clock stands at 03:31 on a fixed date in every program the loop
        # starts, so that the event is due at the first start only.
        node = Node(self, calls="wait 60\n",
                    settings="EVENT_50=echo $KORVEX_EXIT > nightly-ran\n",
                    files={"KORVEX.EVT": "Nightly,03:30,50\r\n"},
                    faketime="@2026-12-22 03:31:00").start()
        # KORVEX back after the job, with the event counted and not due again.
        node.wait_until(lambda: node._text(12, 49, 3).strip() == "1"
                        and "Waiting for Caller..." in node._text(9), "KORVEX back, EVT 1")
        self.assertEqual(node.terminate_korvex(), 0, node.dump())
        self.assertEqual(processes_in(node.directory), [], "processes left in the node")
        self.assertEqual(node.read_file("nightly-ran"), b"50\n")
        self.assertEqual(node.read_file("KORVEX.STS"), b"0\r\n0\r\n1\r\n12-22-26\r\n")
        log = split_lines(node.read_file("KORVEX.LOG"))
        self.assertRegex(log[-1], r"^12-22-26 03:3\d:\d\d Nightly Errorlevel = 50$")

    def test_start_up_failure_is_retried_until_the_line_is_free(self):
        if not says_start_up_failures():
            self.skipTest("this KORVEX does not yet say 'korvex: start-up failed: ...' on stderr")
        node = Node(self, calls=bbs_call("2400") + LAST_START)
        node.start_modem()
        # The line is held by a live process, as by a BBS that has not let
        # go of it yet: KORVEX cannot start and the loop waits.
        holder = subprocess.Popen(["sleep", "60"])
        self.addCleanup(lambda: (holder.kill(), holder.wait()))
        with open(node.lock_file, "w") as lock:
            lock.write("%10d\n" % holder.pid)
        self.addCleanup(lambda: os.path.exists(node.lock_file) and os.unlink(node.lock_file))
        node.start(modem=False)
        node.wait_until(lambda: "KORVEX could not start; trying again in 1 s" in node.loop_errors(),
                        "the loop to say it tries again")
        self.assertIn(START_UP_FAILED, node.loop_errors())
        self.assertTrue(node.running(), "the loop ended on a start-up failure")
        os.unlink(node.lock_file)
        lines = self.finish(node, 1)
        self.assertRegex(lines[0], r"Incoming BBS Call! CONNECT 2400$")


class TelnetCaller(KorvexTestCase):
    """A caller on loopback through the virtual modem's --listen, KORVEX and
    the wrapper loop to the stand-in BBS and back."""

    def setUp(self):
        require_binary(self)
        if not vmodem_listens():
            self.skipTest("this virtual modem takes no telnet callers (no --listen)")

    def receive_until(self, caller: socket.socket, received: bytearray, text: bytes,
                      node: Node) -> None:
        deadline = time.monotonic() + TIMEOUT
        while text not in received:
            if time.monotonic() > deadline:
                self.fail(f"the caller did not get {text!r}: {bytes(received)!r}\n{node.dump()}")
            caller.settimeout(0.2)
            try:
                data = caller.recv(4096)
            except socket.timeout:
                continue
            if not data:
                self.fail(f"the call ended before {text!r}: {bytes(received)!r}\n{node.dump()}")
            received += data

    def test_telnet_caller_reaches_the_bbs_and_its_hang_up_ends_the_call(self):
        node = Node(self, listen=True).start()
        node.wait_main_screen()
        caller = socket.create_connection(node.address, timeout=TIMEOUT)
        self.addCleanup(caller.close)
        # Keys typed while KORVEX hands the call over must reach the BBS:
        # they go out as soon as the call is in the log, before the BBS runs.
        node.wait_until(lambda: node.has_file("KORVEX.LOG") and b"Incoming BBS Call!"
                        in node.read_file("KORVEX.LOG"), "the call in the log", timeout=TIMEOUT)
        caller.sendall(b"early")
        received = bytearray()
        self.receive_until(caller, received, b"You are connected at 33600 bps.", node)
        caller.sendall(b"late\r\n")
        self.receive_until(caller, received, b"Goodbye!", node)
        # The BBS hangs up: the modem ends the connection.
        caller.settimeout(TIMEOUT)
        try:
            while caller.recv(4096):
                pass
        except socket.timeout:
            self.fail(f"the connection stayed up after the BBS hung up\n{node.dump()}")
        node.wait_until(lambda: "Waiting for Caller..." in node._text(9)
                        and node._text(12, 29, 3).strip() == "1", "KORVEX back, BBS counter 1")
        record = node.record("demo-bbs.log")
        self.assertEqual(len(record), 1, record)
        self.assertIn("call at 33600 bps on COM1 (-p1): typed 'earlylate', ended by Enter",
                      record[0])
        self.assertEqual(node.terminate_korvex(), 0, node.dump())
        self.assertEqual(node.read_file("KORVEX.STS"), b"1\r\n0\r\n0\r\n")

    def test_telnet_caller_who_rings_while_the_menu_is_open_is_answered_after_it(self):
        # As the demonstration sets it up: no MO string, so the line stays on
        # hook and the caller rings on while the sysop is in the menu.
        node = Node(self, listen=True)
        node.write_config({key: value for key, value in NODE_CONFIG.items() if key != "MO"})
        node.start()
        node.wait_main_screen()
        node.send(b"\x1bm")
        node.wait_find("View Activity Log")
        caller = socket.create_connection(node.address, timeout=TIMEOUT)
        self.addCleanup(caller.close)
        # The caller rings for a while, longer than a ring or two, unheard.
        time.sleep(6)
        self.assertFalse(node.has_file("KORVEX.LOG") and b"Incoming" in node.read_file("KORVEX.LOG"))
        node.send_esc()
        received = bytearray()
        self.receive_until(caller, received, b"You are connected at 33600 bps.", node)
        caller.sendall(b"after the menu\r\n")
        self.receive_until(caller, received, b"Goodbye!", node)
        node.wait_until(lambda: node._text(12, 29, 3).strip() == "1", "the BBS counter at 1")
        self.assertEqual(node.terminate_korvex(), 0, node.dump())
        self.assertIn("typed 'after the menu'", node.record("demo-bbs.log")[0])


class SshCallerThroughTheLoop(KorvexTestCase):
    """A caller with OpenSSH's client through the virtual modem's --ssh,
    KORVEX and the wrapper loop to the stand-in BBS and back."""

    def setUp(self):
        require_binary(self)
        if not shutil.which("ssh"):
            self.fail("no ssh: install openssh-client (scripts/packages)")

    def test_ssh_caller_reaches_the_bbs_and_its_hang_up_ends_the_session(self):
        node = Node(self, ssh=True).start()
        node.wait_main_screen()
        known_hosts = os.path.join(node.aside, "known_hosts")
        client = SshClient(self, node.ssh_port, known_hosts, user="carol")
        client.expect(b"You are connected at 33600 bps.")
        client.send(b"over ssh\r")
        client.expect(b"Goodbye!")
        # The BBS hangs up with HUPCL set: the modem ends the SSH session.
        client.expect_end()
        node.wait_until(lambda: "Waiting for Caller..." in node._text(9)
                        and node._text(12, 29, 3).strip() == "1", "KORVEX back, BBS counter 1")
        record = node.record("demo-bbs.log")
        self.assertEqual(len(record), 1, record)
        self.assertIn("call at 33600 bps on COM1 (-p1): typed 'over ssh', ended by Enter", record[0])
        self.assertEqual(node.terminate_korvex(), 0, node.dump())
        self.assertEqual(node.read_file("KORVEX.STS"), b"1\r\n0\r\n0\r\n")
        self.assertRegex(node.modem_text(), r"call on \S*COM1 from carol@127\.0\.0\.1 \(ssh\): answered on ring 2")


if __name__ == "__main__":
    unittest.main()
