#!/usr/bin/env python3
"""The virtual modem's emulator face: DOSBox (Debian's) on a line's
null-modem face, a DOS program of tests/dos (assembled here with nasm)
answering the call itself.

- bytes a second from the DOS program to a plain TCP caller and back with
  the program's UART at 9600 and at 115200 bps (the emulator paces its
  line; the modem's --speed is the same rate), beside speed / 10;
- the round trip of a keystroke: caller, modem, program echoing, back; for
  a program on the pty, a program on the emulator face (Python, speaking
  the null-modem protocol) and DOSBox with a DOS echo program.

    bench/emulator_bench.py BUILD-DIRECTORY

Only loopback; every wait has a timeout; everything started is stopped.
"""

import os
import re
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
DOS = os.path.join(TOP, "tests", "dos")
RATES = (9600, 115200)
WINDOW = 8.0  # seconds counted, after one to settle
KEYS = 200
TIMEOUT = 30.0


class BenchError(Exception):
    pass


def wait_log(process, log: list, pattern: bytes) -> re.Match:
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        match = re.search(pattern, b"".join(log))
        if match:
            return match
        ready, _, _ = select.select([process.stderr], [], [], 0.1)
        if ready:
            data = os.read(process.stderr.fileno(), 4096)
            if not data:
                break
            log.append(data)
    raise BenchError(f"no {pattern!r} in the modem's log: {b''.join(log)!r}")


class Modem:
    def __init__(self, build: str, directory: str, speed: int):
        self.process = subprocess.Popen(
            [os.path.join(build, "tools", "vmodem"), "--listen", "127.0.0.1:0", "--raw", "--speed", str(speed),
             "--emulator", "COM1=127.0.0.1:0", "COM1"], cwd=directory, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.log: list = []
        self.port = int(wait_log(self.process, self.log, rb"listening on 127\.0\.0\.1:(\d+)").group(1))
        self.emulator = int(wait_log(self.process, self.log, rb"emulator for COM1 on 127\.0\.0\.1:(\d+)").group(1))
        self.link = os.path.join(directory, "COM1")

    def stop(self) -> None:
        self.process.terminate()
        try:
            self.process.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def dosbox(directory: str, port: int, command: str, serial: str = "") -> subprocess.Popen:
    """examples/dosbox/dosbox.conf on the face's port, SERIAL added to the line."""
    with open(os.path.join(TOP, "examples", "dosbox", "dosbox.conf")) as sample:
        conf = sample.read().replace("port:2601 transparent:0", f"port:{port} transparent:0{serial}")
    with open(os.path.join(directory, "dosbox.conf"), "w") as out:
        out.write(conf)
    environment = dict(os.environ, HOME=directory, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
    return subprocess.Popen(["dosbox", "-conf", "dosbox.conf", "-c", command, "-c", "EXIT"], cwd=directory,
                            env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def assemble(name: str, directory: str) -> None:
    subprocess.run(["nasm", "-f", "bin", "-i", DOS + "/", "-o", os.path.join(directory, name.upper() + ".COM"),
                    os.path.join(DOS, name + ".asm")], check=True, timeout=TIMEOUT)


def receive_until(sock: socket.socket, wanted: bytes, seen: bytearray) -> None:
    deadline = time.monotonic() + TIMEOUT
    while wanted not in seen:
        if time.monotonic() > deadline:
            raise BenchError(f"no {wanted!r}: {bytes(seen[-200:])!r}")
        ready, _, _ = select.select([sock], [], [], 0.2)
        if ready:
            data = sock.recv(65536)
            if not data:
                raise BenchError(f"the call ended before {wanted!r}")
            seen += data


def rate(build: str, bps: int) -> float:
    """Characters a second from DOSBox's program to the caller."""
    directory = tempfile.mkdtemp(prefix="emulator-bench-")
    modem = Modem(build, directory, bps)
    emulator = None
    try:
        assemble("blast", directory)
        emulator = dosbox(directory, modem.emulator, f"BLAST.COM {115200 // bps}")
        wait_log(modem.process, modem.log, rb"emulator on COM1 connected")
        time.sleep(1.5)  # the program resets the modem
        caller = socket.create_connection(("127.0.0.1", modem.port), timeout=TIMEOUT)
        receive_until(caller, b"xxxx", bytearray())
        settle = time.monotonic() + 1.0
        counted = 0
        started = None
        while True:
            ready, _, _ = select.select([caller], [], [], 0.5)
            if not ready:
                raise BenchError("the program stopped sending")
            data = caller.recv(65536)
            if not data:
                raise BenchError("the call ended")
            now = time.monotonic()
            if started is None:
                if now >= settle:
                    started = now
                continue
            counted += len(data)
            if now - started >= WINDOW:
                elapsed = now - started
                break
        caller.sendall(b"!")
        caller.close()
        emulator.wait(timeout=TIMEOUT)
        return counted / elapsed
    finally:
        if emulator and emulator.poll() is None:
            emulator.kill()
            emulator.wait()
        modem.stop()
        shutil.rmtree(directory, ignore_errors=True)


def rate_in(build: str, bps: int) -> float:
    """Characters a second from the caller to DOSBox's program, as the
    program counts them on the BIOS timer."""
    directory = tempfile.mkdtemp(prefix="emulator-bench-")
    modem = Modem(build, directory, bps)
    emulator = None
    try:
        assemble("sink", directory)
        emulator = dosbox(directory, modem.emulator, f"SINK.COM {115200 // bps}")
        wait_log(modem.process, modem.log, rb"emulator on COM1 connected")
        time.sleep(1.5)
        caller = socket.create_connection(("127.0.0.1", modem.port), timeout=TIMEOUT)
        seen = bytearray()
        receive_until(caller, b"ready\r\n", seen)
        size = 65536 if bps == 115200 else 8192
        caller.sendall(b"y" * size)
        seen = bytearray()
        receive_until(caller, b"\r\n", seen)
        match = re.search(rb"ticks ([0-9A-F]{4})", seen)
        if not match:
            raise BenchError(f"no ticks: {bytes(seen)!r}")
        seconds = int(match.group(1), 16) * 65536 / 1193182
        caller.close()
        emulator.wait(timeout=TIMEOUT)
        return (size - 1) / seconds
    finally:
        if emulator and emulator.poll() is None:
            emulator.kill()
            emulator.wait()
        modem.stop()
        shutil.rmtree(directory, ignore_errors=True)


def pty_agent(link: str) -> None:
    """A program on the pty: answers, then echoes every byte."""
    import tty
    fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    os.write(fd, b"ATE0\r")
    seen = b""
    while b"RING" not in seen:
        seen += os.read(fd, 4096)
    os.write(fd, b"ATA\r")
    while b"CONNECT" not in seen or not seen.endswith(b"\n"):
        seen += os.read(fd, 4096)
    while True:
        data = os.read(fd, 4096)
        if not data:
            return
        os.write(fd, data)


def nullmodem_agent(port: int) -> None:
    """A program on the emulator face, in Python: the same, over TCP."""
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.sendall(b"\xff\x03ATE0\r")
    seen = b""
    while b"RING" not in seen:
        seen += sock.recv(4096)
    sock.sendall(b"ATA\r")
    while b"CONNECT" not in seen or not seen.endswith(b"\n"):
        seen += sock.recv(4096)
        seen = re.sub(rb"\xff[\x00-\x07]", b"", seen)  # the modem's statuses
    while True:
        data = sock.recv(4096)
        if not data:
            return
        # Statuses (0xFF and a byte) are not echoed; a data byte is.
        data = re.sub(rb"\xff[\x00-\x07]", b"", data)
        if data:
            sock.sendall(data)


def round_trips(build: str, kind: str) -> list[float]:
    directory = tempfile.mkdtemp(prefix="emulator-bench-")
    modem = Modem(build, directory, 115200)
    agent = None
    try:
        if kind == "pty":
            agent = subprocess.Popen([sys.executable, __file__, "--agent-pty", modem.link])
        elif kind == "nullmodem":
            agent = subprocess.Popen([sys.executable, __file__, "--agent-nullmodem", str(modem.emulator)])
        else:
            assemble("keyecho", directory)
            agent = dosbox(directory, modem.emulator, "KEYECHO.COM", " txdelay:1" if kind == "dosbox-txdelay" else "")
            wait_log(modem.process, modem.log, rb"emulator on COM1 connected")
        time.sleep(1.5)
        caller = socket.create_connection(("127.0.0.1", modem.port), timeout=TIMEOUT)
        caller.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # Until the call is up and echoing: before the answer a key is lost.
        deadline = time.monotonic() + TIMEOUT
        while True:
            if time.monotonic() > deadline:
                raise BenchError(f"no echo from {kind}")
            caller.sendall(b"k")
            ready, _, _ = select.select([caller], [], [], 0.3)
            if ready and b"k" in caller.recv(65536):
                break
        time.sleep(0.5)
        while select.select([caller], [], [], 0.1)[0]:
            caller.recv(65536)
        times = []
        for n in range(KEYS + 10):
            key = bytes([ord("a") + n % 26])
            seen = bytearray()
            started = time.perf_counter()
            caller.sendall(key)
            receive_until(caller, key, seen)
            if n >= 10:
                times.append((time.perf_counter() - started) * 1000)
            time.sleep(0.01)
        caller.close()
        return times
    finally:
        if agent and agent.poll() is None:
            agent.kill()
            agent.wait()
        modem.stop()
        shutil.rmtree(directory, ignore_errors=True)


def main() -> int:
    if len(sys.argv) == 3 and sys.argv[1] == "--agent-pty":
        pty_agent(sys.argv[2])
        return 0
    if len(sys.argv) == 3 and sys.argv[1] == "--agent-nullmodem":
        nullmodem_agent(int(sys.argv[2]))
        return 0
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    for program in ("dosbox", "nasm"):
        if not shutil.which(program):
            print(f"no {program}: install dosbox and nasm (scripts/packages)", file=sys.stderr)
            return 1
    dosbox_version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "dosbox"], capture_output=True,
                                    text=True).stdout or "?"
    print(f"DOSBox {dosbox_version} (Debian), cycles=fixed 20000, nullmodem transparent:0")
    print()
    print("| figure | measured | target | verdict |")
    print("|---|---|---|---|")
    for bps in RATES:
        got = rate(build, bps)
        want = bps / 10
        share = got / want
        verdict = "ok" if abs(share - 1) <= 0.05 else "off"
        print(f"| DOS program → caller at {bps} bps (characters/s) | {got:.0f} ({share * 100:.1f} %) "
              f"| {want:.0f} ± 5 % | {verdict} |")
    for bps in RATES:
        got = rate_in(build, bps)
        want = bps / 10
        share = got / want
        verdict = "ok" if abs(share - 1) <= 0.05 else "off"
        print(f"| caller → DOS program at {bps} bps (characters/s) | {got:.0f} ({share * 100:.1f} %) "
              f"| {want:.0f} ± 5 % | {verdict} |")
    pty = round_trips(build, "pty")
    results = {"pty": pty}
    for kind in ("nullmodem", "dosbox", "dosbox-txdelay"):
        results[kind] = round_trips(build, kind)
    names = {"pty": "a program on the pty", "nullmodem": "a program on the emulator face (Python)",
             "dosbox": "DOSBox, a DOS echo program", "dosbox-txdelay": "the same with txdelay:1"}
    base = statistics.median(pty)
    for kind, times in results.items():
        median = statistics.median(times)
        p90 = statistics.quantiles(times, n=10)[-1]
        extra = "" if kind == "pty" else f" ({median - base:+.3f})"
        print(f"| keystroke round trip, {names[kind]}, median (ms) | {median:.3f}{extra} | (figure only) | — |")
        print(f"| keystroke round trip, {names[kind]}, p90 (ms) | {p90:.3f} | (figure only) | — |")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BenchError as error:
        print(f"emulator bench: {error}", file=sys.stderr)
        sys.exit(1)
