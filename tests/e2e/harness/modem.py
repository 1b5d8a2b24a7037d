"""The modem line: a pty whose far end the test drives, and its lock."""

from __future__ import annotations

import errno
import os
import select
import termios
import threading
import time
import tty
from typing import Callable

from .base import CR_LF, LOCK_DIRECTORIES, TIMEOUT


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


def _lock_pid(path: str) -> int | None:
    try:
        with open(path) as lock:
            return int(lock.read().strip() or "0")
    except (OSError, ValueError):
        return None
