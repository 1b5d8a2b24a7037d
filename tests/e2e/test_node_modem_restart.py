"""A node whose virtual modem stops, restarts or dies: KORVEX opens nothing
but its line meanwhile (its start fails and the loop tries again), and
answers the next caller on the line the new modem makes, with nobody
touching the node."""

import signal
import socket
import time
import unittest

from harness import KorvexTestCase, TIMEOUT, require_binary
from test_wrapper_kit import START_UP_FAILED, Node, vmodem_listens

RESTART_TIMEOUT = 60.0


class ModemRestart(KorvexTestCase):

    def setUp(self):
        require_binary(self)
        if not vmodem_listens():
            self.skipTest("this virtual modem takes no telnet callers")

    def call_reaches_the_bbs(self, node: Node) -> None:
        deadline = time.monotonic() + RESTART_TIMEOUT
        received = b""
        with socket.create_connection(node.address, timeout=TIMEOUT) as caller:
            caller.settimeout(0.5)
            while b"press Enter: " not in received:
                if time.monotonic() > deadline:
                    self.fail(f"the caller got {received!r}\n{node.dump()}")
                try:
                    data = caller.recv(4096)
                except socket.timeout:
                    continue
                if not data:
                    self.fail(f"the call ended: {received!r}\n{node.dump()}")
                received += data
            caller.sendall(b"again\r\n")

    def restart(self, how: signal.Signals) -> None:
        node = Node(self, listen=True).start()
        node.wait_main_screen()
        failures = node.loop_errors().count(START_UP_FAILED)
        node.vmodem.send_signal(how)
        node.vmodem.wait(timeout=TIMEOUT)
        # The line is gone: KORVEX's starts fail on it, and nothing else is opened.
        deadline = time.monotonic() + RESTART_TIMEOUT
        while node.loop_errors().count(START_UP_FAILED) < failures + 2:
            if time.monotonic() > deadline:
                self.fail(f"KORVEX did not refuse to start without its line\n{node.dump()}")
            time.sleep(0.1)
        self.assertIn("COM1", node.loop_errors())
        # The new modem's own output and port.
        node.modem_output.seek(0)
        node.modem_output.truncate()
        node.address = None
        node.start_modem()
        node.wait_until(lambda: "Waiting for Caller..." in node._text(9), "KORVEX back on the new line",
                        timeout=RESTART_TIMEOUT)
        self.call_reaches_the_bbs(node)
        node.wait_until(lambda: node._text(12, 29, 3).strip() == "1", "the BBS call counted",
                        timeout=RESTART_TIMEOUT)

    def test_a_modem_stopped_and_started_again_is_answered_on(self):
        self.restart(signal.SIGTERM)

    def test_a_modem_killed_and_started_again_is_answered_on(self):
        self.restart(signal.SIGKILL)


if __name__ == "__main__":
    unittest.main()
