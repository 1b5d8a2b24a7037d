"""The virtual modem when the system runs short: out of descriptors under a
flood of silent connections it keeps its call and its lines, does not spin,
refuses newcomers and hangs the line up once a descriptor is free."""

import os
import socket
import time
import unittest

from test_vmodem_kit import TIMEOUT, Caller, LineProgram, VirtualModem


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def challenged_call(case, modem, link="COM1"):
    line = LineProgram(case, modem.path(link))
    line.command("ATE0")
    caller = Caller(case, modem.port)
    caller.expect(b"Press Esc twice to connect.")
    caller.send(b"\x1b\x1b")
    line.expect(b"RING")
    line.write(b"ATA\r")
    line.expect_regex(rb"CONNECT \d+\r\n")
    return line, caller


class OutOfDescriptors(unittest.TestCase):

    def test_a_flood_under_a_low_limit_keeps_the_modem_and_its_call(self):
        # The challenge holds each silent connection for 20 s: a flood of them
        # uses the descriptors up.
        modem = VirtualModem(self, args=["--challenge", "--per-address", "0", "--rate", "0/60"], open_files=32)
        line, caller = challenged_call(self, modem)
        flood = []
        for _ in range(40):
            try:
                flood.append(socket.create_connection(("127.0.0.1", modem.port), timeout=TIMEOUT))
            except OSError:
                break
        for connection in flood:
            self.addCleanup(connection.close)
        modem.wait_log(rb"out of descriptors")

        # Resting, not spinning: a spin would use about a second of CPU a second.
        before = cpu_seconds(modem.process.pid)
        time.sleep(2)
        self.assertLess(cpu_seconds(modem.process.pid) - before, 0.5)

        # The call goes on, both ways.
        caller.send(b"still here")
        line.expect(b"still here")
        line.write(b"so am I")
        caller.expect(b"so am I")

        # Its end needs a fresh pty, which cannot be had yet: the modem stays.
        caller.close()
        line.expect(b"NO CARRIER")
        modem.wait_log(rb"line COM1 cannot hang up yet")
        self.assertIsNone(modem.process.poll())

        # Descriptors free again: the line hangs up and takes the next call.
        for connection in flood:
            connection.close()
        line.expect_end()
        _, again = challenged_call(self, modem)
        again.send(b"hello")
        self.assertIsNone(modem.process.poll())


if __name__ == "__main__":
    unittest.main()
