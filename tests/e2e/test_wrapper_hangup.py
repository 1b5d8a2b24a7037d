"""scripts/korvex-loop hanging the line up after a call whose job could not
run or left the line up: a telnet caller through the virtual modem, so that
what reaches the caller after the hand-off is seen, and the loop's own log."""

import os
import socket
import time

from harness import KorvexTestCase, TIMEOUT, require_binary
from test_wrapper_kit import NODE_CONFIG, Node, vmodem_listens

STAY_UP_BBS = """#!/bin/sh
# Leaves the call up: opens nothing, hangs nothing up.
echo "$@" > stay-up.words
"""


class HangUpAfterTheCall(KorvexTestCase):

    def setUp(self):
        require_binary(self)
        if not vmodem_listens():
            self.skipTest("this virtual modem takes no telnet callers (no --listen)")

    def call(self, node: Node) -> bytes:
        """A caller who connects and reads until the modem ends the call."""
        caller = socket.create_connection(node.address, timeout=TIMEOUT)
        self.addCleanup(caller.close)
        received = bytearray()
        caller.settimeout(TIMEOUT)
        deadline = time.monotonic() + TIMEOUT
        while True:
            if time.monotonic() > deadline:
                self.fail(f"the call stayed up: {bytes(received)!r}\n{node.dump()}")
            try:
                data = caller.recv(4096)
            except socket.timeout:
                self.fail(f"the call stayed up: {bytes(received)!r}\n{node.dump()}")
            if not data:
                return bytes(received)
            received += data

    def test_call_whose_job_cannot_start_or_leaves_the_line_up_is_hung_up(self):
        cases = [
            ("a BBS not on PATH", {"BB": "runbbs"}, None, "no program found on PATH"),
            ("a BBS that leaves the call up", {"BB": "./stay-up"}, STAY_UP_BBS, "the BBS ended with code 0"),
        ]
        for what, config, program, said in cases:
            with self.subTest(what):
                node = Node(self, listen=True)
                node.write_config({**NODE_CONFIG, **config})
                if program:
                    node.write_file("stay-up", program)
                    os.chmod(node.path("stay-up"), 0o755)
                node.start()
                node.wait_main_screen()
                received = self.call(node)
                # KORVEX's next start must not greet the caller with its init
                # string: the call is over before it starts.
                self.assertNotIn(b"ATZ", received, node.dump())
                node.wait_until(lambda: "Waiting for Caller..." in node._text(9)
                                and node._text(12, 29, 3).strip() == "1", "KORVEX back, BBS 1")
                errors = node.loop_errors()
                self.assertIn(said, errors)
                self.assertRegex(errors, r"the BBS call is over; the line COM1 is hung up \(DTR dropped\)")
                log = node.read_file("korvex-loop.log").decode()
                self.assertRegex(log, r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d korvex-loop: the BBS call is over; "
                                      r"the line COM1 is hung up")
                self.assertEqual(node.terminate_korvex(), 0, node.dump())
                node.close()


class CallerWhoHangsUp(KorvexTestCase):

    def setUp(self):
        require_binary(self)
        if not vmodem_listens():
            self.skipTest("this virtual modem takes no telnet callers (no --listen)")

    def test_caller_who_hangs_up_at_the_prompt_is_logged_as_gone_not_as_enter(self):
        node = Node(self, listen=True).start()
        node.wait_main_screen()
        caller = socket.create_connection(node.address, timeout=TIMEOUT)
        received = bytearray()
        while b"press Enter: " not in received:
            data = caller.recv(4096)
            self.assertTrue(data, f"the call ended early: {bytes(received)!r}")
            received += data
        caller.close()
        node.wait_until(lambda: len(node.record("demo-bbs.log")) == 1, "the BBS's record of the call")
        record = node.record("demo-bbs.log")[0]
        self.assertRegex(record, r"typed '', ended by (the caller left|the line hung up)$")
        node.wait_until(lambda: "Waiting for Caller..." in node._text(9), "KORVEX back")
        self.assertEqual(node.terminate_korvex(), 0, node.dump())
