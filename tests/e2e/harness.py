"""Runs build/korvex on a pseudo terminal, reads its screen through pyte and
drives its modem line from a second pseudo terminal.

Each `Korvex` session gets a fresh temporary directory, a terminal of 80 x 25
and, when asked, a scripted modem whose slave side is linked as COM1 there.
Everything that can change (screen, modem bytes, process state) is awaited by
polling with a deadline; nothing sleeps to let the program catch up.

KORVEX_TEST_TIME ("YYYY-MM-DD HH:MM:SS") moves the wall clock of every run,
through libfaketime, to that moment as of this module's import, running on
at the real rate from there; unset, the runs see the real clock. `now()`
follows the same clock, so what a test compares with a time stamp agrees
with what the program saw.
"""

from __future__ import annotations

import datetime
import errno
import fcntl
import os
import re
import select
import shutil
import struct
import subprocess
import tempfile
import termios
import threading
import time
import tty
import unittest
from collections import namedtuple
from dataclasses import dataclass
from typing import Callable, Iterable

import pyte
from pyte import graphics as sgr

ROWS = 25
COLUMNS = 80
TIMEOUT = 15.0  # seconds: generous, a loaded CI machine must never trip it
FAKETIME_LIBRARY = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
LOCK_DIRECTORIES = ("/var/lock", "/run/lock")
TEST_TIME_VARIABLE = "KORVEX_TEST_TIME"
TIME_FORMAT = "%Y-%m-%d %H:%M:%S"

CR_LF = b"\r\n"


def korvex_binary() -> str:
    path = os.environ.get("KORVEX_BIN")
    if not path:
        here = os.path.dirname(os.path.abspath(__file__))
        path = os.path.join(here, "..", "..", "build", "korvex")
    return os.path.abspath(path)


def require_binary(case: unittest.TestCase) -> None:
    path = korvex_binary()
    if not os.access(path, os.X_OK):
        case.fail(f"no KORVEX binary at {path} (set KORVEX_BIN)")


# --- the wall clock of the runs --------------------------------------------

def _real_now() -> datetime.datetime:
    return datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)


def _clock_offset() -> datetime.timedelta | None:
    """How far KORVEX_TEST_TIME moves the runs' clock from the real one, or
    None when it is unset."""
    chosen = os.environ.get(TEST_TIME_VARIABLE, "")
    if not chosen:
        return None
    try:
        moment = datetime.datetime.strptime(chosen, TIME_FORMAT)
    except ValueError:
        raise SystemExit(f"{TEST_TIME_VARIABLE}={chosen!r} is not YYYY-MM-DD HH:MM:SS") from None
    return moment - _real_now()


_TEST_TIME_OFFSET = _clock_offset()
CLOCK_OFFSET = _TEST_TIME_OFFSET or datetime.timedelta(0)


def faked_at(moment: datetime.datetime) -> str:
    """The FAKETIME setting that starts a run's clock at `moment`."""
    return "@" + moment.strftime(TIME_FORMAT)


def faked_today(clock: str) -> str:
    """The FAKETIME setting that starts a run's clock at a time of day
    ("HH:MM:SS") on the date the shared clock shows."""
    return "@" + now().strftime("%Y-%m-%d ") + clock


# --- attributes --------------------------------------------------------------

def make_attr(foreground: int, background: int) -> int:
    return (background * 16 + foreground) & 0xFF


# ANSI colour order (black, red, green, yellow, blue, magenta, cyan, white)
# mapped to the CGA order (black, blue, green, cyan, red, magenta, brown, grey).
_ANSI_TO_CGA = (0, 4, 2, 6, 1, 5, 3, 7)
_CGA_RGB = (
    (0x00, 0x00, 0x00), (0x00, 0x00, 0xAA), (0x00, 0xAA, 0x00), (0x00, 0xAA, 0xAA),
    (0xAA, 0x00, 0x00), (0xAA, 0x00, 0xAA), (0xAA, 0x55, 0x00), (0xAA, 0xAA, 0xAA),
    (0x55, 0x55, 0x55), (0x55, 0x55, 0xFF), (0x55, 0xFF, 0x55), (0x55, 0xFF, 0xFF),
    (0xFF, 0x55, 0x55), (0xFF, 0x55, 0xFF), (0xFF, 0xFF, 0x55), (0xFF, 0xFF, 0xFF),
)


def _nearest_cga(red: int, green: int, blue: int) -> int:
    return min(range(16), key=lambda i: (_CGA_RGB[i][0] - red) ** 2
               + (_CGA_RGB[i][1] - green) ** 2 + (_CGA_RGB[i][2] - blue) ** 2)


def _xterm256_to_cga(index: int) -> int:
    if index < 8:
        return _ANSI_TO_CGA[index]
    if index < 16:
        return 8 + _ANSI_TO_CGA[index - 8]
    rgb = sgr.FG_BG_256[index]
    return _nearest_cga(*rgb)


# pyte's cell with what pyte 0.8 leaves out: blink, and the colours as CGA
# numbers (so that yellow and brown, or dark grey and black, differ).
_CellBase = namedtuple("_CellBase", [
    "data", "fg", "bg", "bold", "italics", "underscore", "strikethrough",
    "reverse", "blink", "fg_index", "bg_index"])


class _Char(_CellBase):
    __slots__ = ()

    def __new__(cls, data, fg="default", bg="default", bold=False, italics=False,
                underscore=False, strikethrough=False, reverse=False, blink=False,
                fg_index=None, bg_index=None):
        return super().__new__(cls, data, fg, bg, bold, italics, underscore,
                               strikethrough, reverse, blink, fg_index, bg_index)


@dataclass(frozen=True)
class Cell:
    """One screen cell: its character and its colours as the CGA numbers
    0 to 15 (the terminal's default colours count as light grey on black),
    plus pyte's own colour names and flags."""
    char: str
    fg: int
    bg: int
    blink: bool
    bold: bool
    fg_name: str
    bg_name: str

    @property
    def attr(self) -> int:
        """The attribute byte that shows this way: background x 16 +
        foreground, bit 7 for blink."""
        return (0x80 if self.blink else 0) | ((self.bg & 7) << 4) | self.fg


class _Screen(pyte.Screen):
    """A pyte screen that also keeps blink and exact CGA colours, and answers
    terminal queries through `reply`."""

    def __init__(self, columns: int, lines: int, reply: Callable[[bytes], None]):
        self._reply = reply
        super().__init__(columns, lines)

    @property
    def default_char(self):
        return _Char(data=" ", reverse=pyte.modes.DECSCNM in self.mode)

    def reset(self):
        super().reset()
        self.cursor.attrs = self.default_char

    def write_process_input(self, data: str) -> None:
        self._reply(data.encode())

    def select_graphic_rendition(self, *attrs, private=False):
        if private:
            return
        current = self.cursor.attrs
        if not attrs:
            attrs = (0,)
        changes: dict = {}
        params = list(attrs)
        i = 0
        while i < len(params):
            code = params[i]
            i += 1
            if code == 0:
                changes.update(self.default_char._asdict())
                changes.pop("data")
            elif code == 1:
                changes["bold"] = True
            elif code == 22:
                changes["bold"] = False
            elif code in (5, 6):
                changes["blink"] = True
            elif code == 25:
                changes["blink"] = False
            elif code == 7:
                changes["reverse"] = True
            elif code == 27:
                changes["reverse"] = False
            elif code in sgr.TEXT:
                name = sgr.TEXT[code]
                changes[name[1:]] = name.startswith("+")
            elif 30 <= code <= 37:
                changes.update(fg=sgr.FG_ANSI[code], fg_index=_ANSI_TO_CGA[code - 30])
            elif code == 39:
                changes.update(fg="default", fg_index=None)
            elif 40 <= code <= 47:
                changes.update(bg=sgr.BG_ANSI[code], bg_index=_ANSI_TO_CGA[code - 40])
            elif code == 49:
                changes.update(bg="default", bg_index=None)
            elif 90 <= code <= 97:
                changes.update(fg=sgr.FG_AIXTERM[code], fg_index=8 + _ANSI_TO_CGA[code - 90])
            elif 100 <= code <= 107:
                changes.update(bg=sgr.BG_AIXTERM[code], bg_index=8 + _ANSI_TO_CGA[code - 100])
            elif code in (38, 48) and i < len(params):
                kind = params[i]
                i += 1
                index = None
                if kind == 5 and i < len(params):
                    index = _xterm256_to_cga(params[i])
                    i += 1
                elif kind == 2 and i + 2 < len(params):
                    index = _nearest_cga(params[i], params[i + 1], params[i + 2])
                    i += 3
                if index is not None:
                    name = "%02x%02x%02x" % _CGA_RGB[index]
                    if code == 38:
                        changes.update(fg=name, fg_index=index)
                    else:
                        changes.update(bg=name, bg_index=index)
        self.cursor.attrs = current._replace(**changes)


def _to_cell(char: _Char) -> Cell:
    fg = 7 if char.fg_index is None else char.fg_index
    bg = 0 if char.bg_index is None else char.bg_index
    if char.reverse:
        fg, bg = bg, fg
    return Cell(char.data or " ", fg, bg, char.blink, char.bold, char.fg, char.bg)


# --- keys --------------------------------------------------------------------

class Keys:
    ENTER = b"\r"
    UP = b"\x1b[A"
    DOWN = b"\x1b[B"
    RIGHT = b"\x1b[C"
    LEFT = b"\x1b[D"
    HOME = b"\x1b[H"
    END = b"\x1b[F"
    PGUP = b"\x1b[5~"
    PGDN = b"\x1b[6~"
    F1 = b"\x1bOP"
    CTRL_C = b"\x03"
    CTRL_D = b"\x04"

    @staticmethod
    def alt(letter: str) -> bytes:
        return b"\x1b" + letter.encode()


ESC_GAP = 0.15  # a lone Esc is told from a sequence after 50 ms of quiet


# --- the modem line ----------------------------------------------------------

class _Pump:
    """Reads a pty master on a thread of its own into a callback, so that
    the program never blocks on a full pty while a test looks elsewhere."""

    def __init__(self, fd: int, sink: Callable[[bytes], None], lock: threading.Condition):
        self.fd = fd
        self._sink = sink
        self._lock = lock
        self._stopping = False
        self.error: BaseException | None = None
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self) -> None:
        self._thread.start()

    def drain(self) -> None:
        """Reads what is waiting now; the caller holds the lock."""
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return
            except OSError as error:
                if error.errno == errno.EIO:
                    return
                raise
            if not data:
                return
            self._sink(data)

    def _run(self) -> None:
        while not self._stopping:
            try:
                ready, _, _ = select.select([self.fd], [], [], 0.05)
            except (OSError, ValueError):
                return
            if ready:
                with self._lock:
                    try:
                        self.drain()
                    except Exception as error:  # surfaced by the next wait
                        self.error = error
                        self._lock.notify_all()
                        return
                    self._lock.notify_all()

    def stop(self) -> None:
        self._stopping = True
        if self._thread.is_alive():
            self._thread.join(timeout=5)


class Modem:
    """A scripted modem: a pty pair whose slave is linked as COMn in the
    session's directory. The test keeps a slave descriptor open, so the
    master never reads EIO while KORVEX has the line closed."""

    def __init__(self, directory: str, name: str = "COM1"):
        self.master, self.slave = os.openpty()
        # Raw from the start: nothing the modem writes is echoed back to it.
        tty.setraw(self.slave)
        os.set_blocking(self.master, False)
        self.path = os.ttyname(self.slave)
        self.link = os.path.join(directory, name)
        os.symlink(self.path, self.link)
        self.termios_before = termios.tcgetattr(self.slave)
        self._received = bytearray()
        self._pump: _Pump | None = None
        self._lock: threading.Condition | None = None

    @property
    def lock_file(self) -> str:
        return lock_file_for(self.path)

    def attach(self, lock: threading.Condition) -> None:
        self._lock = lock
        self._pump = _Pump(self.master, self._received.extend, lock)
        self._pump.start()

    @property
    def received(self) -> bytes:
        if self._lock is None:
            return bytes(self._received)
        with self._lock:
            return bytes(self._received)

    def send(self, data: bytes | str) -> None:
        if isinstance(data, str):
            data = data.encode("latin-1")
        view = memoryview(data)
        deadline = time.monotonic() + TIMEOUT
        while view:
            try:
                written = os.write(self.master, view)
                view = view[written:]
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise AssertionError("the modem line does not take more bytes")
                select.select([], [self.master], [], 0.1)

    def send_line(self, line: str) -> None:
        self.send(line.encode("latin-1") + CR_LF)

    def close(self) -> None:
        if self._pump:
            self._pump.stop()
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass
        try:
            os.unlink(self.link)
        except OSError:
            pass


def lock_file_for(device: str) -> str:
    """The UUCP lock of a device: LCK.. and the device's name (for
    /dev/pts/5 that is LCK..5)."""
    directory = next((d for d in LOCK_DIRECTORIES if os.path.isdir(d)), LOCK_DIRECTORIES[0])
    return os.path.join(directory, "LCK.." + os.path.basename(device))


def write_lock(device: str, pid: int) -> str:
    path = lock_file_for(device)
    with open(path, "w") as lock:
        lock.write("%10d\n" % pid)
    return path


# --- one run of KORVEX -------------------------------------------------------

class ProgramEnded(AssertionError):
    pass


class Korvex:
    """One run of build/korvex in a fresh temporary directory."""

    def __init__(self, case: unittest.TestCase, *, modem: bool = True,
                 files: dict[str, bytes | str] | None = None,
                 config: dict[str, str] | list[str] | None = None,
                 faketime: str | None = None, terminal_rows: int = ROWS,
                 stderr_on_terminal: bool = False):
        """terminal_rows: the terminal's height (the screen read back by
        rows() stays the top 25); stderr_on_terminal: standard error on the
        terminal as at a console, where the lines written after the end
        show on the screen."""
        require_binary(case)
        self.case = case
        self.directory = tempfile.mkdtemp(prefix="korvex-e2e-")
        case.addCleanup(self.close)
        self.process: subprocess.Popen | None = None
        self.exit_code: int | None = None
        # FAKETIME of the run: its own, or the shared clock's moment at start.
        self.faketime = faketime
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
        if self.faketime:
            env["LD_PRELOAD"] = FAKETIME_LIBRARY
            env["FAKETIME"] = self.faketime
            env["FAKETIME_DONT_RESET"] = "1"
            # A sanitizer build must accept the preloaded library before it.
            env["ASAN_OPTIONS"] = ":".join(
                filter(None, [env.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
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


# --- the main screen as laid out on 80 x 25 -------------------------------------

TITLE_TEXT = "[ KORVEX V1.0 ]"
HINT_TEXT = "[ Alt-M > Menu ]"
WAITING_TEXT = "Waiting for Caller..."
RING_TEXT = "      Ring Detected!       "
MAIN_STATUS_ROW = 9
CLOCK_ROW, CLOCK_COLUMN = 15, 47
CLOCK_PATTERN = r"^\[ (\d\d):(\d\d):(\d\d) \]$"
BOX_LINES = ("┌── BBS ──┬── FAX ──┬── EVT ──┐",
             "│         │         │         │",
             "└─────────┴─────────┴─────────┘")
DOUBLE_FRAME = {"tl": "╔", "tr": "╗", "bl": "╚", "br": "╝", "v": "║", "h": "═"}

ScreenPicture = dict  # (row, column) -> (char, attr)


def framed_box(picture: ScreenPicture, top: int, left: int, height: int, width: int,
               fill: int, frame: int) -> None:
    bottom, right = top + height - 1, left + width - 1
    for row in range(top, bottom + 1):
        for column in range(left, right + 1):
            if (row, column) in ((top, left), (top, right), (bottom, left), (bottom, right)):
                char = DOUBLE_FRAME[("t" if row == top else "b") + ("l" if column == left else "r")]
                picture[row, column] = (char, frame)
            elif row in (top, bottom):
                picture[row, column] = (DOUBLE_FRAME["h"], frame)
            elif column in (left, right):
                picture[row, column] = (DOUBLE_FRAME["v"], frame)
            else:
                picture[row, column] = (" ", fill)


def put_text(picture: ScreenPicture, row: int, column: int, text: str, attr: int) -> None:
    for offset, char in enumerate(text):
        picture[row, column + offset] = (char, attr)


def shadow(picture: ScreenPicture, top: int, left: int, height: int, width: int) -> None:
    """Shadow kind 2 in dark grey on black: attributes only, one row below
    and two columns to the right."""
    cells = [(row, column) for row in range(top + 1, top + height + 1)
             for column in (left + width, left + width + 1)]
    cells += [(top + height, column) for column in range(left + 2, left + width + 2)]
    for row, column in cells:
        char, _ = picture.get((row, column), (" ", 0x07))
        picture[row, column] = (char, make_attr(8, 0))


def main_screen_picture(counters: tuple[str, str, str] = ("  0", "  0", "  0"),
                        status: str = WAITING_TEXT) -> ScreenPicture:
    """Every cell of the 80 x 25 main screen except the clock's digits."""
    yellow_on_blue, white_on_blue = make_attr(14, 1), make_attr(15, 1)
    picture: ScreenPicture = {(r, c): (" ", 0x07)
                              for r in range(1, ROWS + 1) for c in range(1, COLUMNS + 1)}
    framed_box(picture, 7, 20, 9, 41, yellow_on_blue, white_on_blue)
    put_text(picture, 7, 33, TITLE_TEXT, yellow_on_blue)
    put_text(picture, 15, 22, HINT_TEXT, yellow_on_blue)
    put_text(picture, CLOCK_ROW, CLOCK_COLUMN, "[ ", yellow_on_blue)
    put_text(picture, CLOCK_ROW, CLOCK_COLUMN + 10, " ]", yellow_on_blue)
    for offset, line in enumerate(BOX_LINES):
        put_text(picture, 11 + offset, 25, line, yellow_on_blue)
    for column, text in zip((29, 39, 49), counters):
        put_text(picture, 12, column, text, white_on_blue)
    status_column = 20 + 20 - len(status) // 2
    put_text(picture, MAIN_STATUS_ROW, status_column, status,
             make_attr(15, 1) | (0x80 if status == RING_TEXT else 0))
    shadow(picture, 7, 20, 9, 41)
    for column in range(CLOCK_COLUMN + 2, CLOCK_COLUMN + 10):
        del picture[CLOCK_ROW, column]
    return picture


def clock_seconds(session: "Korvex") -> int | None:
    """The time on the main window's clock in seconds of the day, or None."""
    match = re.fullmatch(CLOCK_PATTERN, session.text(CLOCK_ROW, CLOCK_COLUMN, 12))
    if not match:
        return None
    hours, minutes, seconds = (int(part) for part in match.groups())
    return hours * 3600 + minutes * 60 + seconds


def wait_clock_seconds(session: "Korvex", seconds: int, timeout: float = TIMEOUT) -> None:
    """Until the frame's clock has moved on by `seconds` from what it shows now."""
    session.wait_until(lambda: clock_seconds(session) is not None, "the clock on the frame")
    first = clock_seconds(session)
    session.wait_until(lambda: clock_seconds(session) is not None
                       and (clock_seconds(session) - first) % 86400 >= seconds,
                       f"{seconds} seconds on the frame's clock", timeout)


def picture_of(session: Korvex, skip: Iterable[tuple[int, int]] = ()) -> ScreenPicture:
    skipped = set(skip)
    return {place: (cell.char, cell.attr) for place, cell in session.cells().items()
            if place not in skipped}


CLOCK_DIGITS = [(CLOCK_ROW, c) for c in range(CLOCK_COLUMN + 2, CLOCK_COLUMN + 10)]


def picture_differences(expected: ScreenPicture, session: Korvex, limit: int = 30) -> str:
    """Empty when every expected cell shows; else a list of the differences."""
    cells = session.cells()
    wrong = []
    for (row, column), (char, attr) in sorted(expected.items()):
        cell = cells[row, column]
        if cell.char != char or cell.attr != attr:
            wrong.append(f"  row {row:2} col {column:2}: expected {char!r} {attr:02X}h, "
                         f"shown {cell.char!r} {cell.attr:02X}h")
    if not wrong:
        return ""
    more = f"\n  ... and {len(wrong) - limit} more" if len(wrong) > limit else ""
    return "\n".join(wrong[:limit]) + more


def wait_picture(session: Korvex, expected: ScreenPicture, what: str,
                 timeout: float = TIMEOUT) -> None:
    def shows() -> bool:
        buffer = session.screen.buffer
        for (row, column), (char, attr) in expected.items():
            cell = _to_cell(buffer[row - 1][column - 1])
            if cell.char != char or cell.attr != attr:
                return False
        return True

    try:
        session.wait_until(shows, what, timeout)
    except AssertionError as failure:
        raise AssertionError(f"{failure}\n{picture_differences(expected, session)}") from None


# --- files -------------------------------------------------------------------

LOG_RULE = "=" * 60
STAMP = r"(\d\d-\d\d-\d\d) (\d\d:\d\d:\d\d)"


def split_lines(content: bytes) -> list[str]:
    """The CR LF lines of a file; fails on a bare LF or CR or a missing end."""
    text = content.decode("latin-1")
    assert text.endswith("\r\n") or text == "", f"no CR LF at the end: {content!r}"
    lines = text.split("\r\n")[:-1] if text else []
    for line in lines:
        assert "\r" not in line and "\n" not in line, f"a bare CR or LF in {content!r}"
    return lines


def stamp_time(date: str, clock: str) -> datetime.datetime:
    return datetime.datetime.strptime(f"{date} {clock}", "%m-%d-%y %H:%M:%S")


def now() -> datetime.datetime:
    """The wall clock as a run on the shared clock sees it (TZ=UTC), to the
    second: the real one, moved by KORVEX_TEST_TIME."""
    return (_real_now() + CLOCK_OFFSET).replace(microsecond=0)


def assert_stamp_within(case: unittest.TestCase, date: str, clock: str,
                        earliest: datetime.datetime, latest: datetime.datetime) -> None:
    moment = stamp_time(date, clock)
    case.assertTrue(earliest - datetime.timedelta(seconds=1) <= moment
                    <= latest + datetime.timedelta(seconds=1),
                    f"time stamp {date} {clock} not within {earliest} .. {latest}")


def check_log_header(case: unittest.TestCase, lines: list[str],
                     earliest: datetime.datetime, latest: datetime.datetime) -> None:
    case.assertGreaterEqual(len(lines), 3, f"log too short: {lines}")
    case.assertEqual(lines[0], LOG_RULE)
    match = re.fullmatch(r"           \*\*\* LOG STARTED " + STAMP + r" \*\*\*", lines[1])
    case.assertIsNotNone(match, f"log header line: {lines[1]!r}")
    assert_stamp_within(case, match.group(1), match.group(2), earliest, latest)
    case.assertEqual(lines[2], LOG_RULE)


def _lock_pid(path: str) -> int | None:
    try:
        with open(path) as lock:
            return int(lock.read().strip() or "0")
    except (OSError, ValueError):
        return None


def descendants(pid: int) -> list[tuple[int, str]]:
    """(pid, command name) of every process below pid."""
    parents: dict[int, list[int]] = {}
    names: dict[int, str] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                text = stat.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        ppid = int(text[text.rindex(")") + 2:].split()[1])
        parents.setdefault(ppid, []).append(int(entry))
        names[int(entry)] = name
    found, todo = [], [pid]
    while todo:
        for child in parents.get(todo.pop(), []):
            found.append((child, names[child]))
            todo.append(child)
    return found


# --- a test case base --------------------------------------------------------

DEFAULT_CONFIG = {
    "CM": "1",
    "MI": "ATZ",
    "AS": "ATA",
    "MO": "ATH1",
    "MR": "ATH0",
    "BB": "RUNBBS",
    "CP": "-p",
    "RC": "2",
}


class KorvexTestCase(unittest.TestCase):
    maxDiff = None

    def run_korvex(self, *, config: dict[str, str] | list[str] | None = DEFAULT_CONFIG,
                   start: bool = True, **options) -> Korvex:
        """config None: no KORVEX.CFG at all."""
        session = Korvex(self, config=config, **options)
        if start:
            session.start()
        return session

    def start_at_main_screen(self, **options) -> Korvex:
        session = self.run_korvex(**options)
        session.wait_main_screen()
        return session

    def assert_exit(self, session: Korvex, code: int, timeout: float = TIMEOUT) -> None:
        actual = session.wait_exit(timeout)
        self.assertEqual(actual, code, f"exit code\n{session.dump()}")

    def assert_screen_starts_with(self, session: Korvex, lines: list[str | None]) -> None:
        """The first rows after an exit (None: any text but blanks). The
        last frame must stay as it was drawn, not scroll by what the program
        writes on its way out."""
        shown = [line.rstrip() for line in session.rows()]

        def fits(rows, expected):
            return all((want is None and got != "") or got == want
                       for got, want in zip(rows, expected))

        if not fits(shown, lines) and len(lines) > 1 and fits(shown, lines[1:]):
            self.fail(f"the last frame scrolled up by a row at exit\n{session.dump()}")
        self.assertTrue(fits(shown, lines), f"expected the rows {lines}\n{session.dump()}")

    def assert_picture_after_exit(self, session: Korvex, expected: ScreenPicture,
                                  what: str) -> None:
        differences = picture_differences(expected, session)
        if differences:
            shifted = {(row - 1, column): cell for (row, column), cell in expected.items()
                       if row > 1}
            if not picture_differences(shifted, session):
                self.fail(f"{what}: the last frame scrolled up by a row at exit\n"
                          + session.dump())
            self.fail(f"{what}\n{differences}\n{session.dump()}")

    def assert_terminal_restored(self, session: Korvex) -> None:
        self.assertEqual(session.terminal_modes(), session.termios_before,
                         "terminal modes after exit differ from those before the start")

    def assert_line_released(self, session: Korvex) -> None:
        assert session.modem is not None
        self.assertFalse(os.path.exists(session.modem.lock_file),
                         f"lock file {session.modem.lock_file} left behind")
