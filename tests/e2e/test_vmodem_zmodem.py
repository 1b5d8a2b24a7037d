"""ZMODEM both ways through the virtual modem after KORVEX's hand-off: Debian's
lrzsz on the line (as a BBS runs it, the pty slave as its standard input
and output) and behind a telnet caller that negotiates BINARY. The file
holds every byte value, runs of 0xFF, CR NUL, CR LF and "+++", and must
arrive byte-exact."""

import os
import random
import select
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from harness import KorvexTestCase
from test_vmodem_kit import TIMEOUT, Caller, VirtualModem

TRANSFER_TIMEOUT = 120


def awkward_bytes() -> bytes:
    chosen = random.Random(20261224)
    parts = [bytes(range(256)) * 4, b"\xff" * 2000, b"\r\x00" * 500, b"\r\n" * 500, b"+++" * 300,
             b"\r\r\x00\x00\xff\xff+++\x18\x11\x13" * 200]
    parts.append(bytes(chosen.getrandbits(8) for _ in range(150_000)))
    parts.append(b"\n+++\r\n")
    return b"".join(parts)


def wait_for_transfer(case: unittest.TestCase, sender: subprocess.Popen, receiver: subprocess.Popen) -> None:
    """Both ends must succeed. sz flushes its line as it exits (TCIOFLUSH
    right after its closing "OO"), and on a pty that can drop the "OO"
    before the modem reads it; rz then waits half a minute for it. By the
    time sz has ended, rz has closed the file (before ZFIN), so a receiver
    still waiting then is let go; the file's content is the check."""
    programs = [(sender, True), (receiver, False)]
    for program, must_succeed in programs:
        try:
            program.wait(timeout=TRANSFER_TIMEOUT if must_succeed else 3)
        except subprocess.TimeoutExpired:
            program.kill()
            program.wait()
            if must_succeed:
                case.fail(f"{program.args} did not end")
        errors = program.stderr.read().decode(errors="replace")
        program.stderr.close()
        if must_succeed or program.returncode >= 0:
            case.assertEqual(program.returncode, 0, f"{program.args} failed:\n{errors[-2000:]}")


class TelnetRelay:
    """Joins a telnet caller to a program's pipes, in a thread: the caller's
    data to the program's standard input, its output (0xFF doubled) back."""

    def __init__(self, caller: Caller, program: subprocess.Popen):
        self.caller = caller
        self.program = program
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self) -> None:
        sock = self.caller.sock
        out = self.program.stdout.fileno()
        into = self.program.stdin
        if self.caller.buffer:
            into.write(self.caller.buffer)
            into.flush()
            self.caller.buffer = b""
        watched = [sock, out]
        while self.program.poll() is None or out in watched:
            ready, _, _ = select.select(watched, [], [], 0.2)
            if sock in ready:
                try:
                    data = sock.recv(65536)
                except BlockingIOError:
                    data = None
                except OSError:
                    data = b""
                if data == b"":
                    watched.remove(sock)
                elif data:
                    try:
                        into.write(self.caller._decode(data))
                        into.flush()
                    except (BrokenPipeError, ValueError):
                        watched.remove(sock)
            if out in ready:
                data = os.read(out, 65536)
                if not data:
                    watched.remove(out)
                else:
                    sock.setblocking(True)
                    sock.sendall(data.replace(b"\xff", b"\xff\xff"))
                    sock.setblocking(False)
            if not watched:
                break

    def join(self) -> None:
        self.thread.join(timeout=TIMEOUT)
        self.program.stdin.close()
        self.program.stdout.close()


class Zmodem(KorvexTestCase):
    """KORVEX answers the telnet caller on the virtual modem and hands the
    call off (exit 20); the transfer runs on the line after it."""

    def setUp(self):
        for program in ("sz", "rz"):
            if not shutil.which(program):
                self.fail(f"no {program}: install lrzsz (scripts/packages)")
        session = self.run_korvex(modem=False, start=False)
        self.modem = VirtualModem(self, directory=session.directory)
        session.start()
        session.wait_main_screen()
        self.caller = Caller(self, self.modem.port)
        self.assert_exit(session, 20, timeout=TIMEOUT + 10)
        # The caller's client has agreed to BINARY by now: answer the offers.
        while len(self.caller.negotiation) < 4:
            self.caller._read_once(0.1)
        self.work = tempfile.mkdtemp(prefix="vmodem-zmodem-")
        self.addCleanup(shutil.rmtree, self.work, True)
        for side in ("bbs", "caller"):
            os.mkdir(os.path.join(self.work, side))
        self.content = awkward_bytes()

    def bbs(self, *command: str) -> subprocess.Popen:
        port = os.open(self.modem.path("COM1"), os.O_RDWR | os.O_NOCTTY)
        try:
            program = subprocess.Popen(list(command), stdin=port, stdout=port, stderr=subprocess.PIPE,
                                       cwd=os.path.join(self.work, "bbs"))
        finally:
            os.close(port)
        self.addCleanup(lambda: program.poll() is None and (program.kill(), program.wait()))
        return program

    def calling(self, *command: str) -> tuple[subprocess.Popen, TelnetRelay]:
        program = subprocess.Popen(list(command), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, cwd=os.path.join(self.work, "caller"))
        self.addCleanup(lambda: program.poll() is None and (program.kill(), program.wait()))
        return program, TelnetRelay(self.caller, program)

    def finish(self, sender: subprocess.Popen, receiver: subprocess.Popen) -> None:
        wait_for_transfer(self, sender, receiver)

    def check(self, side: str) -> None:
        with open(os.path.join(self.work, side, "awkward.bin"), "rb") as received:
            got = received.read()
        self.assertEqual(len(got), len(self.content))
        self.assertTrue(got == self.content, "the file arrived changed")

    def test_upload_from_the_caller_to_the_bbs(self):
        source = os.path.join(self.work, "caller", "awkward.bin")
        with open(source, "wb") as out:
            out.write(self.content)
        receiver = self.bbs("rz", "-b", "-y")
        sender, relay = self.calling("sz", "-b", "awkward.bin")
        self.finish(sender, receiver)
        relay.join()
        self.check("bbs")

    def test_download_from_the_bbs_to_the_caller(self):
        source = os.path.join(self.work, "bbs", "awkward.bin")
        with open(source, "wb") as out:
            out.write(self.content)
        sender = self.bbs("sz", "-b", "awkward.bin")
        receiver, relay = self.calling("rz", "-b", "-y")
        self.finish(sender, receiver)
        relay.join()
        self.check("caller")


if __name__ == "__main__":
    unittest.main()
