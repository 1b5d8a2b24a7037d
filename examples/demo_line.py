"""The serial line as the demonstration's stand-in BBS and fax receiver use
it: opened by port number as KORVEX opens it (the file COMn in the current
directory, in any case of letters, and nothing else), under a UUCP lock, and
closed with HUPCL set, which
drops DTR: that is how a program on the line hangs up the call."""

import atexit
import errno
import fcntl
import os
import re
import select
import signal
import sys
import termios
import time

LOCK_DIRECTORIES = ("/var/lock", "/run/lock")


def port_device(port: int) -> str:
    """COMn here; a line of no other name is ever opened."""
    wanted = f"com{port}"
    for name in sorted(os.listdir(".")):
        if name.lower() == wanted and os.path.lexists(name):
            return name
    raise FileNotFoundError(errno.ENOENT, f"COM{port} not found here: link it to the line", f"COM{port}")


def port_from_word(word: str) -> int:
    """The port number at the end of BBSEXE.BAT's last word (-p1 gives 1)."""
    match = re.search(r"(\d+)$", word)
    if not match:
        raise ValueError(f"no port number in {word!r}")
    return int(match.group(1))


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


class Line:
    def __init__(self, port: int, program: str):
        self.program = program
        self.device = port_device(port)
        self.lock = None
        self.mirror = sys.stdout.isatty()
        real = os.path.realpath(self.device)
        self._take_lock(real)
        # A hang-up of the screen or a stop ends the program as an exit
        # does, so that its lock goes with it.
        atexit.register(self._drop_lock)
        for number in (signal.SIGHUP, signal.SIGTERM):
            signal.signal(number, lambda received, _frame: sys.exit(128 + received))
        try:
            # Non-blocking: opening a port without carrier must not hang.
            self.fd = os.open(real, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError:
            self._drop_lock()
            raise
        modes = termios.tcgetattr(self.fd)
        iflag, oflag, cflag, lflag = modes[0], modes[1], modes[2], modes[3]
        # Raw, eight bits, the speed and flow control as they were set.
        iflag &= ~(termios.IGNBRK | termios.BRKINT | termios.PARMRK | termios.ISTRIP
                   | termios.INLCR | termios.IGNCR | termios.ICRNL)
        oflag &= ~termios.OPOST
        lflag &= ~(termios.ECHO | termios.ECHONL | termios.ICANON | termios.ISIG | termios.IEXTEN)
        cflag &= ~(termios.CSIZE | termios.PARENB | termios.HUPCL)
        cflag |= termios.CS8 | termios.CLOCAL | termios.CREAD
        modes[0:4] = [iflag, oflag, cflag, lflag]
        termios.tcsetattr(self.fd, termios.TCSANOW, modes)

    def _take_lock(self, device: str) -> None:
        name = "LCK.." + os.path.basename(device)
        for directory in LOCK_DIRECTORIES:
            if not os.path.isdir(directory) or not os.access(directory, os.W_OK):
                continue
            path = os.path.join(directory, name)
            temporary = os.path.join(directory, f".{name}.{os.getpid()}")
            # Written aside and linked into place, so that the lock appears
            # whole or not at all; never through a link someone left there.
            fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW
                         | os.O_CLOEXEC, 0o644)
            with os.fdopen(fd, "w") as lock:
                lock.write("%10d\n" % os.getpid())
            try:
                for _ in range(3):
                    try:
                        os.link(temporary, path)
                        self.lock = path
                        return
                    except FileExistsError:
                        try:
                            with open(path) as held:
                                owner = int(held.read().strip() or "0")
                        except (OSError, ValueError):
                            owner = 0
                        if owner > 0 and _alive(owner):
                            raise OSError(errno.EBUSY, f"the line is in use by process {owner}")
                        os.unlink(path)  # stale: its owner is gone
            finally:
                os.unlink(temporary)
            return
        # No lock directory we may write: the line is used without a lock.

    def _drop_lock(self) -> None:
        if self.lock:
            try:
                os.unlink(self.lock)
            except OSError:
                pass
            self.lock = None

    def write(self, text) -> None:
        data = text.encode("latin-1") if isinstance(text, str) else text
        if self.mirror:
            # The program's own screen shows what the caller gets.
            show(data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n"))
        deadline = time.monotonic() + 10
        while data:
            try:
                data = data[os.write(self.fd, data):]
            except BlockingIOError:
                if time.monotonic() > deadline:
                    return  # nobody takes it: the caller has gone
                select.select([], [self.fd], [], 0.1)

    def read(self, timeout: float) -> bytes | None:
        """What has come within the timeout; b"" for nothing, None when the
        line has hung up."""
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return b""
        try:
            data = os.read(self.fd, 512)
        except BlockingIOError:
            return b""
        except OSError as error:
            if error.errno == errno.EIO:
                return None
            raise
        return data or None

    def hang_up(self) -> None:
        """Closes the line with HUPCL set: DTR drops and the modem ends the call."""
        try:
            modes = termios.tcgetattr(self.fd)
            modes[2] |= termios.HUPCL
            termios.tcsetattr(self.fd, termios.TCSADRAIN, modes)
        except termios.error:
            pass
        os.close(self.fd)
        self._drop_lock()


def show(data, stream=None) -> None:
    """Writes to the program's screen without ever waiting for it: a
    terminal that has stopped reading (Ctrl-S, a tmux pane in copy mode)
    loses what does not fit instead of holding the call up."""
    if isinstance(data, str):
        data = data.encode("utf-8", "replace")
    fd = (stream or sys.stdout).fileno()
    try:
        flags = fcntl.fcntl(fd, fcntl.F_GETFL)
    except OSError:
        return
    try:
        fcntl.fcntl(fd, fcntl.F_SETFL, flags | os.O_NONBLOCK)
        while data:
            data = data[os.write(fd, data):]
    except OSError:
        pass  # full, or gone: the line goes on without the screen
    finally:
        try:
            fcntl.fcntl(fd, fcntl.F_SETFL, flags)
        except OSError:
            pass


def linger() -> None:
    """Stays DEMO_PAUSE seconds after the call, so that someone watching
    can read the program's screen before KORVEX draws its own again."""
    try:
        pause = float(os.environ.get("DEMO_PAUSE", "0"))
    except ValueError:
        pause = 0
    if pause > 0:
        time.sleep(min(pause, 30))


def note(record: str, text: str) -> None:
    """One line in the program's record file in the current directory."""
    stamp = time.strftime("%Y-%m-%d %H:%M:%S")
    with open(record, "a") as file:
        file.write(f"{stamp} {text}\n")


def fail(program: str, text: str) -> None:
    show(f"{program}: {text}\n", sys.stderr)
    sys.exit(1)


def say(program: str, text: str) -> None:
    """A line about the program's work on its standard error."""
    show(f"{program}: {text}\n", sys.stderr)
