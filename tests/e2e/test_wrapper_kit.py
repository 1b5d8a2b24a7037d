"""A node as a sysop runs it, for the wrapper and node tests: a directory
with KORVEX.CFG, the stand-in BBS and fax programs and korvex-loop.conf,
the virtual modem of tools/ on its COM1 playing a script of calls, and
scripts/korvex-loop running build/korvex there on a pty terminal.

No test cases here; test_wrapper_calls.py and test_nodes.py use it."""

from __future__ import annotations

import fcntl
import os
import re
import shutil
import signal
import socket
import subprocess
import termios
import time
import unittest

from harness import TITLE_TEXT, TIMEOUT, Korvex, korvex_binary, lock_file_for

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", ".."))
LOOP = os.path.join(TOP, "scripts", "korvex-loop")
EXAMPLES = os.path.join(TOP, "examples")
STAND_INS = ("demo-bbs", "demo-fax", "demo_line.py")

NODE_CONFIG = {"CM": "1", "MI": "ATZ", "AS": "ATA", "MO": "ATH1", "MR": "ATZ",
               "BB": "./demo-bbs", "CP": "-p", "RC": "2"}
START_UP_FAILED = "korvex: start-up failed: "


def vmodem_binary() -> str:
    path = os.environ.get("VMODEM_BIN") or os.path.join(TOP, "build", "tools", "vmodem")
    return os.path.abspath(path)


def vmodem_listens() -> bool:
    """Whether this virtual modem takes telnet callers (--listen)."""
    try:
        run = subprocess.run([vmodem_binary(), "--help"], capture_output=True, timeout=TIMEOUT)
    except OSError:
        return False
    return b"--listen" in run.stdout + run.stderr


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def bbs_call(speed: str, keys: str = "hello") -> str:
    """A caller who rings twice, connects, types keys and Enter."""
    return (f"expect ATZ\nsend RING\nsend RING\nexpect ATA\nsend CONNECT {speed}\n"
            f"send {keys}\n")


def fax_call(pages: int = 1) -> str:
    body = "".join(f"send page {n} of {pages}\n" for n in range(1, pages + 1))
    return ("expect ATZ\nsend RING\nsend RING\nexpect ATA\nsend CONNECT 9600/FAX\n"
            + body + "send EOP\n")


# KORVEX's start after the last call: the script notes it and keeps the line
# up, so that KORVEX waits on a live line until the test ends it.
CALLS_PLAYED = "all calls played"
LAST_START = f"expect ATZ\nnote {CALLS_PLAYED}\nwait 86400\n"


def processes_in(directory: str) -> list[tuple[int, str]]:
    """(pid, command) of every process whose working directory is in there."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            cwd = os.readlink(f"/proc/{entry}/cwd")
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                command = cmdline.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if cwd == directory or cwd.startswith(directory + "/"):
            found.append((int(entry), command))
    return found


class Node(Korvex):
    """One node: its directory, its virtual modem and its wrapper loop."""

    def __init__(self, case: unittest.TestCase, *, calls: str = "",
                 settings: str | None = None, files: dict | None = None,
                 faketime: str | None = None, listen: bool = False, ssh: bool = False,
                 modem_args: tuple = ()):
        if not os.access(vmodem_binary(), os.X_OK):
            case.fail(f"no vmodem at {vmodem_binary()} (set VMODEM_BIN)")
        super().__init__(case, modem=False, config=NODE_CONFIG, files=files,
                         faketime=faketime)
        self.directory = os.path.realpath(self.directory)
        for name in STAND_INS:
            shutil.copy(os.path.join(EXAMPLES, name), self.directory)
        if settings is None:
            settings = 'FAX_COMMAND="./demo-fax -p1"\nRETRY_DELAY=1\n'
        self.write_file("korvex-loop.conf", f"KORVEX={korvex_binary()}\n" + settings)
        # The modem and the loop's messages live beside the node, so that
        # nothing but the node's own programs has its working directory there.
        self.aside = os.path.realpath(
            os.path.join(os.path.dirname(self.directory), os.path.basename(self.directory) + ".aside"))
        os.mkdir(self.aside)
        case.addCleanup(shutil.rmtree, self.aside, True)
        with open(os.path.join(self.aside, "calls.vms"), "w") as script:
            script.write(calls)
        self.modem_output = open(os.path.join(self.aside, "modem.out"), "w+b")
        self.errors = open(os.path.join(self.aside, "loop.err"), "w+b")
        self.vmodem: subprocess.Popen | None = None
        self.device: str | None = None
        self.listen = listen
        self.address: tuple[str, int] | None = None
        self.ssh = ssh  # SSH callers instead: the port in ssh_port once the modem is up
        self.ssh_port: int | None = None
        self.modem_args = tuple(modem_args)  # more options for the modem (--emulator ...)

    def start_modem(self) -> None:
        if self.listen:
            how = ["--listen", f"127.0.0.1:{free_port()}"]
        elif self.ssh:
            how = ["--ssh", "127.0.0.1:0", "--host-key", os.path.join(self.aside, "host_key")]
        else:
            how = ["--script", "calls.vms"]
        self.vmodem = subprocess.Popen(
            [vmodem_binary(), *how, *self.modem_args, self.path("COM1")],
            cwd=self.aside, stdin=subprocess.DEVNULL, stdout=self.modem_output,
            stderr=subprocess.STDOUT)
        deadline = time.monotonic() + TIMEOUT
        while (not os.path.islink(self.path("COM1")) or (self.listen and not self.address)
               or (self.ssh and not self.ssh_port)):
            if self.ssh:
                found = re.search(r"listening on 127\.0\.0\.1:(\d+) \(ssh\)", self.modem_text())
                if found:
                    self.ssh_port = int(found.group(1))
            if self.listen:
                found = re.search(r"listening on (\S+):(\d+)", self.modem_text())
                if found:
                    self.address = (found.group(1).strip("[]"), int(found.group(2)))
            if self.vmodem.poll() is not None or time.monotonic() > deadline:
                self.case.fail(f"the virtual modem is not ready\n{self.modem_text()}")
            time.sleep(0.02)
        self.device = os.path.realpath(self.path("COM1"))

    def start(self, modem: bool = True) -> "Node":
        """modem False: the test has started the modem itself."""
        if modem:
            self.start_modem()
        slave = self._slave

        def become_terminal_owner() -> None:
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.process = subprocess.Popen(
            ["/bin/sh", LOOP, self.directory], cwd=self.aside, env=self.environment(),
            stdin=slave, stdout=slave, stderr=self.errors, start_new_session=True,
            preexec_fn=become_terminal_owner)
        self._pump.start()
        return self

    # what the node shows

    def modem_text(self) -> str:
        self.modem_output.flush()
        with open(self.modem_output.name, "rb") as output:
            return output.read().decode(errors="replace")

    def loop_errors(self) -> str:
        with open(self.errors.name, "rb") as errors:
            return errors.read().decode(errors="replace")

    def record(self, name: str) -> list[str]:
        """The lines of demo-bbs.log or demo-fax.log."""
        if not self.has_file(name):
            return []
        return self.read_file(name).decode("latin-1").splitlines()

    @property
    def lock_file(self) -> str:
        assert self.device
        return lock_file_for(self.device)

    def holds_lock(self) -> bool:
        """Whether a lock of the node's line is left by a process of the
        node. Once the modem has ended, its pty may already serve another
        test, whose lock of the same name is none of this node's business."""
        try:
            with open(self.lock_file) as lock:
                owner = int(lock.read().strip() or "0")
        except FileNotFoundError:
            return False
        except (OSError, ValueError):
            return True
        try:
            cwd = os.readlink(f"/proc/{owner}/cwd")
        except OSError:
            return True  # its owner is gone: left behind
        return cwd == self.directory or cwd.startswith(self.directory + "/")

    def dump(self) -> str:
        return (super().dump() + f"\n--- loop stderr ---\n{self.loop_errors()}"
                + f"\n--- modem ---\n{self.modem_text()[-3000:]}")

    # waiting

    def wait_calls_played(self, timeout: float) -> None:
        """Until the virtual modem has played its script up to the last
        start (LAST_START), the line still up."""
        assert self.vmodem is not None
        deadline = time.monotonic() + timeout
        while f"-- {CALLS_PLAYED}" not in self.modem_text():
            if self.vmodem.poll() is not None:
                raise AssertionError(f"the virtual modem ended with {self.vmodem.returncode}\n{self.dump()}")
            if time.monotonic() > deadline:
                raise AssertionError(f"the calls were not all played in {timeout} s\n" + self.dump())
            time.sleep(0.05)

    def terminate_korvex(self) -> int:
        """Alt-X on the main screen (waiting for a caller, or ringing); the
        loop's exit code."""
        self.wait_text(7, 33, TITLE_TEXT)
        self.send(b"\x1bx")
        return self.wait_exit()

    def close(self) -> None:
        if self.process is not None and self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGTERM)
            except OSError:
                pass
        if self.vmodem is not None and self.vmodem.poll() is None:
            self.vmodem.terminate()
            try:
                self.vmodem.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.vmodem.kill()
                self.vmodem.wait()
        super().close()
        self.modem_output.close()
        self.errors.close()
