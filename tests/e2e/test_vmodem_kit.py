"""Pieces for the virtual modem's end-to-end tests (no test cases here):
the modem itself in a private directory, a program on a line, and telnet
and plain TCP callers on loopback. Everything is awaited with a deadline."""

from __future__ import annotations

import os
import re
import resource
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import termios
import threading
import time
import unittest

TIMEOUT = 15.0

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
BINARY, ECHO, SGA = 0, 1, 3


FAKETIME_LIBRARY = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


def faketime_environment(**settings: str) -> dict:
    """The environment for a modem whose clocks libfaketime moves; a
    sanitizer build must accept the preloaded library before its own."""
    env = dict(os.environ, LD_PRELOAD=FAKETIME_LIBRARY, **settings)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    return env


def set_clock_offset(path: str, offset: str) -> None:
    """Writes libfaketime's offset file ("+700") whole, by rename: the modem
    reads it at every clock read and must never see it half written."""
    with open(path + ".new", "w") as out:
        out.write(offset + "\n")
    os.rename(path + ".new", path)


def vmodem_binary() -> str:
    path = os.environ.get("VMODEM_BIN")
    if not path:
        here = os.path.dirname(os.path.abspath(__file__))
        path = os.path.join(here, "..", "..", "build", "tools", "vmodem")
    return os.path.abspath(path)


class VirtualModem:
    """build/tools/vmodem with --listen 127.0.0.1:0 in a directory of its own;
    its stderr (the per-call log) is collected as it comes."""

    def __init__(self, case: unittest.TestCase, links=("COM1",), args=(), env=None,
                 directory: str | None = None, listen: bool = True, open_files: int | None = None):
        if not os.access(vmodem_binary(), os.X_OK):
            case.fail(f"no vmodem at {vmodem_binary()} (set VMODEM_BIN)")
        if directory is None:
            directory = tempfile.mkdtemp(prefix="vmodem-e2e-")
            case.addCleanup(shutil.rmtree, directory, True)
        self.directory = directory
        for link in links:
            os.makedirs(os.path.dirname(self.path(link)), exist_ok=True)
        command = [vmodem_binary()]
        if listen:
            command += ["--listen", "127.0.0.1:0"]
        command += list(args) + list(links)
        def limit():
            # Soft and hard alike: the modem cannot raise it.
            if open_files is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))

        self.process = subprocess.Popen(command, cwd=directory, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        env=env, preexec_fn=limit if open_files is not None else None)
        case.addCleanup(self.stop)
        self._log = b""
        self._lock = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.port = None
        self.ssh_port = None
        if listen:
            match = self.wait_log(rb"listening on 127\.0\.0\.1:(\d+) \((?:telnet|plain TCP)\)")
            self.port = int(match.group(1))
        if "--ssh" in args:
            self.ssh_port = int(self.wait_log(rb"listening on 127\.0\.0\.1:(\d+) \(ssh\)").group(1))
        if listen or "--ssh" in args:
            for link in links:
                self.wait_log(rb"line " + re.escape(link.encode()) + rb" on ")

    def path(self, name: str) -> str:
        return os.path.join(self.directory, name)

    def _read(self) -> None:
        while True:
            data = self.process.stderr.read1(4096)
            with self._lock:
                if not data:
                    self._lock.notify_all()
                    return
                self._log += data
                self._lock.notify_all()

    @property
    def log(self) -> str:
        with self._lock:
            return self._log.decode(errors="replace")

    def wait_log(self, pattern: bytes, timeout: float = TIMEOUT, count: int = 1) -> re.Match:
        """Waits until the log holds `pattern` `count` times; the last match."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                matches = list(re.finditer(pattern, self._log))
                if len(matches) >= count:
                    return matches[-1]
                left = deadline - time.monotonic()
                if left <= 0 or (self.process.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError(f"no {pattern!r} in the modem's log:\n{self._log.decode(errors='replace')}")
                self._lock.wait(min(left, 0.1))

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._reader.join(timeout=TIMEOUT)
        self.process.stderr.close()


class ByteStream:
    """What came from a descriptor or socket, awaited by content."""

    def __init__(self):
        self.buffer = b""
        self.ended = False

    def _read_once(self, timeout: float) -> bool:
        raise NotImplementedError

    def expect(self, wanted: bytes, timeout: float = TIMEOUT) -> bytes:
        """Waits until `wanted` came; returns and drops everything up to its end."""
        deadline = time.monotonic() + timeout
        while wanted not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or self.ended:
                raise AssertionError(f"no {wanted!r}; got {self.buffer!r}" + (" (ended)" if self.ended else ""))
            self._read_once(min(left, 0.2))
        end = self.buffer.index(wanted) + len(wanted)
        taken, self.buffer = self.buffer[:end], self.buffer[end:]
        return taken

    def expect_regex(self, pattern: bytes, timeout: float = TIMEOUT) -> re.Match:
        deadline = time.monotonic() + timeout
        while not re.search(pattern, self.buffer):
            left = deadline - time.monotonic()
            if left <= 0 or self.ended:
                raise AssertionError(f"no {pattern!r}; got {self.buffer!r}")
            self._read_once(min(left, 0.2))
        match = re.search(pattern, self.buffer)
        self.buffer = self.buffer[match.end():]
        return match

    def quiet_for(self, seconds: float) -> bytes:
        """Reads for a while; what came (for checks that something did not)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not self.ended:
            self._read_once(deadline - time.monotonic())
        return self.buffer

    def expect_end(self, timeout: float = TIMEOUT) -> None:
        deadline = time.monotonic() + timeout
        while not self.ended:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"still open; got {self.buffer!r}")
            self._read_once(min(left, 0.2))


class LineProgram(ByteStream):
    """A program on a line, as KORVEX or a BBS opens it: by its link, raw,
    non-blocking. close() sets HUPCL first as asked."""

    def __init__(self, case: unittest.TestCase, path: str):
        super().__init__()
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
        case.addCleanup(self.close)

    def _read_once(self, timeout: float) -> bool:
        ready, _, _ = select.select([self.fd], [], [], max(timeout, 0))
        if not ready:
            return False
        try:
            data = os.read(self.fd, 65536)
        except BlockingIOError:
            return False
        except OSError:
            data = b""
        if not data:
            self.ended = True
            time.sleep(0.01)  # a hung-up line stays readable: no busy loop
            return False
        self.buffer += data
        return True

    def write(self, data: bytes) -> None:
        view = memoryview(data)
        deadline = time.monotonic() + TIMEOUT
        while view:
            try:
                view = view[os.write(self.fd, view):]
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise AssertionError("the line takes nothing")
                select.select([], [self.fd], [], 0.1)

    def command(self, line: str, result: bytes = b"OK\r\n") -> bytes:
        self.write(line.encode() + b"\r")
        return self.expect(result)

    def close(self, hupcl: bool = False) -> None:
        if self.fd < 0:
            return
        try:
            attributes = termios.tcgetattr(self.fd)
            if hupcl:
                attributes[2] |= termios.HUPCL
            else:
                attributes[2] &= ~termios.HUPCL
            termios.tcsetattr(self.fd, termios.TCSANOW, attributes)
        except termios.error:
            pass  # already hung up
        os.close(self.fd)
        self.fd = -1


class Caller(ByteStream):
    """A caller on loopback. With telnet=True a minimal telnet client: it
    agrees to the modem's offers (ECHO, SGA, BINARY both ways) unless told
    to refuse BINARY, strips commands and undoubles 0xFF; send() doubles
    0xFF. `negotiation` keeps every command received."""

    def __init__(self, case: unittest.TestCase, port: int, telnet: bool = True, binary: bool = True):
        super().__init__()
        self.telnet = telnet
        self.binary = binary
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.sock.setblocking(False)
        self.negotiation: list[tuple[int, int]] = []
        self._pending = b""
        case.addCleanup(self.close)

    def _answer(self, verb: int, option: int) -> bytes:
        if verb == WILL:
            return bytes([IAC, DO if option in (ECHO, SGA) or (option == BINARY and self.binary) else DONT, option])
        if verb == DO:
            return bytes([IAC, WILL if option == BINARY and self.binary else WONT, option])
        return b""

    def _decode(self, data: bytes) -> bytes:
        data = self._pending + data
        self._pending = b""
        out = bytearray()
        i = 0
        replies = b""
        while i < len(data):
            byte = data[i]
            if byte != IAC:
                out.append(byte)
                i += 1
                continue
            if i + 1 >= len(data):
                self._pending = data[i:]
                break
            verb = data[i + 1]
            if verb == IAC:
                out.append(IAC)
                i += 2
            elif verb in (WILL, WONT, DO, DONT):
                if i + 2 >= len(data):
                    self._pending = data[i:]
                    break
                self.negotiation.append((verb, data[i + 2]))
                replies += self._answer(verb, data[i + 2])
                i += 3
            else:
                i += 2
        if replies:
            self.sock.sendall(replies)
        return bytes(out)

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
        self.buffer += self._decode(data) if self.telnet else data
        return True

    def send_raw(self, data: bytes) -> None:
        self.sock.setblocking(True)
        self.sock.sendall(data)
        self.sock.setblocking(False)

    def send(self, data: bytes) -> None:
        self.send_raw(data.replace(b"\xff", b"\xff\xff") if self.telnet else data)

    def close(self) -> None:
        if self.sock.fileno() >= 0:
            self.sock.close()


def answered_call(case: unittest.TestCase, modem: VirtualModem, link: str = "COM1",
                  caller_options: dict | None = None) -> tuple[LineProgram, Caller]:
    """A program on the line answers one telnet caller; both are in data mode."""
    line = LineProgram(case, modem.path(link))
    line.command("ATE0")
    caller = Caller(case, modem.port, **(caller_options or {}))
    line.expect(b"RING")
    line.write(b"ATA\r")
    line.expect_regex(rb"CONNECT \d+\r\n")
    return line, caller


def negotiated(caller: Caller, line: LineProgram) -> None:
    """Waits until the caller has answered the four offers and the modem has
    read the answers (data sent after them has reached the line)."""
    deadline = time.monotonic() + TIMEOUT
    while len(caller.negotiation) < 4:
        if time.monotonic() > deadline:
            raise AssertionError(f"offers: {caller.negotiation}")
        caller._read_once(0.1)
    caller.send(b"<sync>")
    line.expect(b"<sync>")
