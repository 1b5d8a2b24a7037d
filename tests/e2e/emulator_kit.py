"""An emulator's null-modem serial port as the tests play it: DOSBox's
nullmodem with transparent:0, spoken from Python. 0xFF escapes a status
byte (bit 0 RTS, bit 1 DTR, bit 2 break); 0xFF 0xFF is a data 0xFF. The
modem's status byte gives this port its CTS (the modem's RTS) and DSR (the
modem's DTR, the carrier).

No test cases here; test_vmodem_emulator.py and test_dosbox.py use it."""

from __future__ import annotations

import re
import select
import socket
import unittest

from test_vmodem_kit import TIMEOUT, ByteStream, VirtualModem


def emulator_port(modem: VirtualModem, link: str = "COM1") -> int:
    """The port of LINK's emulator face, from the modem's log."""
    match = modem.wait_log(rb"emulator for " + re.escape(link.encode()) + rb" on 127\.0\.0\.1:(\d+)")
    return int(match.group(1))


class NullModemPort(ByteStream):
    """A DOSBox-like serial port connected to the modem's emulator face.
    With lines=False it plays transparent:1: no status, no escapes."""

    def __init__(self, case: unittest.TestCase, port: int, lines: bool = True, status: bool = True):
        super().__init__()
        self.lines = lines
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.sock.setblocking(False)
        self.cts = False
        self.dsr = False
        self.breaks = 0
        self.statuses: list[int] = []
        self._escaped = False
        case.addCleanup(self.close)
        if lines and status:
            self.set_lines(rts=False, dtr=False)  # as DOSBox connects, before the program opens the port

    def set_lines(self, rts: bool, dtr: bool) -> None:
        self.sock.setblocking(True)
        self.sock.sendall(bytes([0xFF, (1 if rts else 0) | (2 if dtr else 0)]))
        self.sock.setblocking(False)

    def write(self, data: bytes) -> None:
        if self.lines:
            data = data.replace(b"\xff", b"\xff\xff")
        self.sock.setblocking(True)
        self.sock.sendall(data)
        self.sock.setblocking(False)

    def _read_once(self, timeout: float) -> bool:
        ready, _, _ = select.select([self.sock], [], [], max(timeout, 0))
        if not ready:
            return False
        try:
            data = self.sock.recv(65536)
        except BlockingIOError:
            return False
        except OSError:
            data = b""
        if not data:
            self.ended = True
            return False
        if not self.lines:
            self.buffer += data
            return True
        out = bytearray()
        for byte in data:
            if self._escaped:
                self._escaped = False
                if byte == 0xFF:
                    out.append(byte)
                else:
                    self.statuses.append(byte)
                    self.cts = bool(byte & 1)
                    self.dsr = bool(byte & 2)
                    if byte & 4:
                        self.breaks += 1
            elif byte == 0xFF:
                self._escaped = True
            else:
                out.append(byte)
        self.buffer += bytes(out)
        return True

    def wait_lines(self, cts: bool | None = None, dsr: bool | None = None, timeout: float = TIMEOUT) -> None:
        import time
        deadline = time.monotonic() + timeout
        while (cts is not None and self.cts != cts) or (dsr is not None and self.dsr != dsr):
            left = deadline - time.monotonic()
            if left <= 0 or self.ended:
                raise AssertionError(f"CTS {self.cts} DSR {self.dsr}, wanted CTS {cts} DSR {dsr};"
                                     f" statuses {self.statuses}" + (" (ended)" if self.ended else ""))
            self._read_once(min(left, 0.2))

    def close(self) -> None:
        if self.sock.fileno() >= 0:
            self.sock.close()
