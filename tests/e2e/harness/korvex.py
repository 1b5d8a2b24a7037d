"""One run of build/korvex on a pseudo terminal, in a fresh directory."""

from __future__ import annotations

import datetime
import fcntl
import os
import re
import shutil
import struct
import subprocess
import tempfile
import termios
import threading
import time
import unittest
from typing import Callable, Iterable

import pyte

from .base import COLUMNS, FAKETIME_LIBRARY, ROWS, TIMEOUT, TIME_FORMAT, korvex_binary, require_binary
from .clock import _TEST_TIME_OFFSET, faked_at, now
from .screen import _Screen, _to_cell
from .keys import ESC_GAP
from .modem import Modem, _Pump, _lock_pid
from .pictures import MAIN_STATUS_ROW, TITLE_TEXT, WAITING_TEXT


class ProgramEnded(AssertionError):
    pass


class Korvex:
    """One run of build/korvex in a fresh temporary directory."""

    def __init__(self, case: unittest.TestCase, *, modem: bool = True,
                 files: dict[str, bytes | str] | None = None,
                 config: dict[str, str] | list[str] | None = None,
                 faketime: str | None = None, terminal_rows: int = ROWS,
                 stderr_on_terminal: bool = False, preload: Iterable[str] = (),
                 env: dict[str, str] | None = None):
        """terminal_rows: the terminal's height (the screen read back by
        rows() stays the top 25); stderr_on_terminal: standard error on the
        terminal as at a console, where the lines written after the end
        show on the screen; preload: libraries for LD_PRELOAD besides
        libfaketime; env: more variables for the run's environment."""
        require_binary(case)
        self.case = case
        self.directory = tempfile.mkdtemp(prefix="korvex-e2e-")
        case.addCleanup(self.close)
        self.process: subprocess.Popen | None = None
        self.exit_code: int | None = None
        # FAKETIME of the run: its own, or the shared clock's moment at start.
        self.faketime = faketime
        self.preload = list(preload)
        self.extra_env = dict(env or {})
        self._own_clock = faketime is not None
        self._started_at: float | None = None  # time.monotonic() at start
        self._lock = threading.Condition()
        self.output = bytearray()
        self.modem = Modem(self.directory) if modem else None
        if config is not None:
            self.write_config(config)
        for name, content in (files or {}).items():
            self.write_file(name, content)
        self._master, self._slave = os.openpty()
        fcntl.ioctl(self._slave, termios.TIOCSWINSZ,
                    struct.pack("HHHH", terminal_rows, COLUMNS, 0, 0))
        os.set_blocking(self._master, False)
        self.terminal_path = os.ttyname(self._slave)
        self.screen = _Screen(COLUMNS, terminal_rows, self._reply)
        self._stream = pyte.ByteStream(self.screen)
        self.termios_before = termios.tcgetattr(self._slave)
        self._pump = _Pump(self._master, self._feed, self._lock)
        # Standard error apart from the screen: the lines written there after
        # the terminal is restored are read by the tests, not drawn over the
        # last frame.
        self._stderr = tempfile.TemporaryFile()
        self._stderr_on_terminal = stderr_on_terminal

    def stderr_text(self) -> str:
        """What the program wrote on standard error so far."""
        if self._stderr.closed:
            return self._stderr_after_close
        self._stderr.seek(0)
        return self._stderr.read().decode("utf-8", "replace")

    # files in the run's directory

    def path(self, name: str) -> str:
        return os.path.join(self.directory, name)

    def write_file(self, name: str, content: bytes | str) -> None:
        if isinstance(content, str):
            content = content.encode("latin-1")
        with open(self.path(name), "wb") as file:
            file.write(content)

    def read_file(self, name: str) -> bytes:
        with open(self.path(name), "rb") as file:
            return file.read()

    def has_file(self, name: str) -> bool:
        return os.path.exists(self.path(name))

    def files(self) -> list[str]:
        return sorted(os.listdir(self.directory))

    def write_config(self, config: dict[str, str] | list[str]) -> None:
        if isinstance(config, dict):
            lines = [f"{key}={value}" for key, value in config.items()]
        else:
            lines = list(config)
        self.write_file("KORVEX.CFG", "".join(line + "\r\n" for line in lines))

    # the process

    def environment(self) -> dict[str, str]:
        env = {
            "PATH": os.environ.get("PATH", "/usr/local/bin:/usr/bin:/bin"),
            "HOME": self.directory,
            "TERM": "xterm-256color",
            "TZ": "UTC",
            "LC_ALL": "C.UTF-8",
            "SHELL": "/bin/sh",
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        libraries = list(self.preload)
        if self.faketime:
            libraries.append(FAKETIME_LIBRARY)
            env["FAKETIME"] = self.faketime
            env["FAKETIME_DONT_RESET"] = "1"
        if libraries:
            env["LD_PRELOAD"] = ":".join(libraries)
            # A sanitizer build must accept the preloaded libraries before it.
            env["ASAN_OPTIONS"] = ":".join(
                filter(None, [env.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
        env.update(self.extra_env)
        return env

    def now(self) -> datetime.datetime:
        """The wall clock as this run sees it, to the second: before the
        start, the moment it starts at; after it, at most this late."""
        if not self._own_clock:
            return now()
        if not self.faketime.startswith("@"):
            raise ValueError(f"no start moment in FAKETIME={self.faketime!r}")
        start = datetime.datetime.strptime(self.faketime[1:], TIME_FORMAT)
        if self._started_at is None:
            return start
        elapsed = datetime.timedelta(seconds=time.monotonic() - self._started_at)
        return (start + elapsed).replace(microsecond=0)

    def start(self) -> "Korvex":
        slave = self._slave
        if self.faketime is not None or _TEST_TIME_OFFSET is not None:
            if not os.path.exists(FAKETIME_LIBRARY):
                self.case.fail(f"moving the clock needs libfaketime ({FAKETIME_LIBRARY})")
        if not self._own_clock and _TEST_TIME_OFFSET is not None:
            # The second is cut off, so the run's clock is never ahead of now().
            self.faketime = faked_at(now())
        self._started_at = time.monotonic()

        def become_terminal_owner() -> None:
            # The pty is the program's controlling terminal, as at a console.
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.process = subprocess.Popen(
            [korvex_binary()], cwd=self.directory, env=self.environment(),
            stdin=slave, stdout=slave,
            stderr=slave if self._stderr_on_terminal else self._stderr, start_new_session=True,
            preexec_fn=become_terminal_owner)
        # Threads only after the fork: preexec_fn and threads do not mix.
        self._pump.start()
        if self.modem:
            self.modem.attach(self._lock)
        return self

    @property
    def pid(self) -> int:
        assert self.process is not None
        return self.process.pid

    def running(self) -> bool:
        return self.process is not None and self.process.poll() is None

    def wait_exit(self, timeout: float = TIMEOUT) -> int:
        assert self.process is not None
        try:
            self.exit_code = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(
                f"KORVEX still running after {timeout} s\n{self.dump()}") from None
        with self._lock:
            self._pump.drain()
            if self.modem and self.modem._pump:
                self.modem._pump.drain()
        return self.exit_code

    def signal(self, number: int) -> None:
        assert self.process is not None
        self.process.send_signal(number)

    def close(self) -> None:
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._pump.stop()
        if self.modem:
            lock = self.modem.lock_file
            if self.process is not None and _lock_pid(lock) == self.process.pid:
                try:
                    os.unlink(lock)
                except OSError:
                    pass
            self.modem.close()
        for fd in (self._master, self._slave):
            try:
                os.close(fd)
            except OSError:
                pass
        if not self._stderr.closed:
            # kept for a test that reads it after the run is closed
            self._stderr_after_close = self.stderr_text()
            self._stderr.close()
        if os.environ.get("KORVEX_E2E_KEEP"):
            print("kept", self.directory)
        else:
            shutil.rmtree(self.directory, ignore_errors=True)

    # the terminal

    def _feed(self, data: bytes) -> None:
        self.output.extend(data)
        self._stream.feed(data)

    def _reply(self, data: bytes) -> None:
        try:
            os.write(self._master, data)
        except OSError:
            pass

    def send(self, keys: bytes | str) -> None:
        if isinstance(keys, str):
            keys = keys.encode()
        os.write(self._master, keys)

    def send_esc(self) -> None:
        """Sends a lone Esc and pauses, so that what is sent next is not
        read as the rest of a key sequence."""
        before = self._bytes_read()
        os.write(self._master, b"\x1b")
        # The program tells a lone Esc by the quiet after it reads it, so a
        # program slow to read (a loaded machine) is awaited first: until
        # its count of bytes read moves. Without the count, as before.
        if before is not None:
            deadline = time.monotonic() + TIMEOUT
            while self.running() and time.monotonic() < deadline:
                after = self._bytes_read()
                if after is None or after > before:
                    break
                time.sleep(0.005)
        # Not for synchronisation: the pause itself is what tells the Esc.
        time.sleep(ESC_GAP)

    def _bytes_read(self) -> int | None:
        """What the program has read so far, by the kernel's count."""
        if not self.running():
            return None
        try:
            with open(f"/proc/{self.pid}/io") as counts:
                for line in counts:
                    if line.startswith("rchar:"):
                        return int(line.split()[1])
        except (OSError, ValueError):
            pass
        return None

    def resize(self, rows: int, columns: int) -> None:
        """Gives the terminal another size, as a window manager would; a
        running program is told by SIGWINCH. The screen read back stays
        80 x 25."""
        fcntl.ioctl(self._slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))

    def terminal_modes(self) -> list:
        return termios.tcgetattr(self._slave)

    # reading the screen (rows and columns from 1)

    def cell(self, row: int, column: int) -> Cell:
        with self._lock:
            return _to_cell(self.screen.buffer[row - 1][column - 1])

    def text(self, row: int, column: int = 1, length: int | None = None) -> str:
        with self._lock:
            return self._text(row, column, length)

    def _text(self, row: int, column: int = 1, length: int | None = None) -> str:
        if length is None:
            length = COLUMNS - column + 1
        line = self.screen.buffer[row - 1]
        return "".join(line[x].data or " " for x in range(column - 1, column - 1 + length))

    def row(self, row: int) -> str:
        return self.text(row, 1, COLUMNS)

    def rows(self) -> list[str]:
        with self._lock:
            return [self._text(r) for r in range(1, ROWS + 1)]

    def terminal_rows(self) -> list[str]:
        """Every row of the terminal, however tall it is."""
        with self._lock:
            return [self._text(r) for r in range(1, self.screen.lines + 1)]

    def cells(self) -> dict[tuple[int, int], Cell]:
        with self._lock:
            return {(r, c): _to_cell(self.screen.buffer[r - 1][c - 1])
                    for r in range(1, ROWS + 1) for c in range(1, COLUMNS + 1)}

    def find(self, text: str) -> tuple[int, int] | None:
        for number, line in enumerate(self.rows(), start=1):
            index = line.find(text)
            if index >= 0:
                return number, index + 1
        return None

    def cursor(self) -> tuple[int, int, bool]:
        with self._lock:
            cursor = self.screen.cursor
            return cursor.y + 1, cursor.x + 1, not cursor.hidden

    def dump(self) -> str:
        with self._lock:
            lines = [self._text(r).rstrip() for r in range(1, ROWS + 1)]
            modem = bytes(self.modem._received) if self.modem else b""
        state = "running" if self.running() else f"exit {self.process and self.process.returncode}"
        screen = "\n".join(f"{n:2}|{line}" for n, line in enumerate(lines, start=1))
        errors = self.stderr_text()
        errors = f"\n--- stderr:\n{errors}" if errors else ""
        return f"--- screen ({state}) ---\n{screen}\n--- modem received: {modem!r}{errors}"

    # waiting

    def wait_until(self, condition: Callable[[], bool], what: str,
                   timeout: float = TIMEOUT) -> None:
        """Polls condition (called with the screen lock held) until it holds.
        Gives up early when the program has ended and its output has gone
        quiet without the condition coming true."""
        deadline = time.monotonic() + timeout
        ended_at = None
        with self._lock:
            while True:
                for pump in (self._pump, self.modem and self.modem._pump):
                    if pump and pump.error:
                        raise AssertionError(f"reading the program's output failed: {pump.error!r}")
                if condition():
                    return
                now = time.monotonic()
                if self.process is not None and self.process.poll() is not None:
                    self._pump.drain()
                    if self.modem and self.modem._pump:
                        self.modem._pump.drain()
                    if condition():
                        return
                    ended_at = ended_at or now
                    if now - ended_at > 1.0:
                        raise ProgramEnded(
                            f"KORVEX ended (code {self.process.returncode}) before {what}\n"
                            + self._dump_locked())
                if now >= deadline:
                    raise AssertionError(f"timed out after {timeout} s waiting for {what}\n"
                                         + self._dump_locked())
                self._lock.wait(min(0.1, deadline - now))

    def _dump_locked(self) -> str:
        # Condition locks are re-entrant (RLock), so dump() may take it again.
        return self.dump()

    def wait_text(self, row: int, column: int, text: str, timeout: float = TIMEOUT) -> None:
        self.wait_until(lambda: self._text(row, column, len(text)) == text,
                        f"{text!r} at row {row}, column {column}", timeout)

    def wait_find(self, text: str, timeout: float = TIMEOUT) -> tuple[int, int]:
        found: list = []

        def present() -> bool:
            for number in range(1, ROWS + 1):
                index = self._text(number).find(text)
                if index >= 0:
                    found.append((number, index + 1))
                    return True
            return False

        self.wait_until(present, f"{text!r} anywhere on the screen", timeout)
        return found[-1]

    def wait_regex(self, row: int, pattern: str, timeout: float = TIMEOUT) -> re.Match:
        found: list = []

        def matches() -> bool:
            match = re.search(pattern, self._text(row))
            if match:
                found.append(match)
            return bool(match)

        self.wait_until(matches, f"/{pattern}/ on row {row}", timeout)
        return found[-1]

    def wait_modem(self, expected: bytes, timeout: float = TIMEOUT) -> None:
        """Until the line has carried exactly `expected` so far, or more
        that starts with it."""
        assert self.modem is not None
        self.wait_until(lambda: bytes(self.modem._received).startswith(expected),
                        f"the modem to receive {expected!r}", timeout)

    # the main screen

    def wait_main_screen(self, timeout: float = TIMEOUT) -> None:
        self.wait_text(MAIN_STATUS_ROW, 30, WAITING_TEXT, timeout)
        self.wait_text(7, 33, TITLE_TEXT, timeout)
