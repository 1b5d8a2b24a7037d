#!/usr/bin/env python3
"""What the sysop's control costs a running modem:

- `ctl status` with 64 lines and 64 calls up: the modem's time to answer a
  status request on the socket, and the whole `ctl status` command;
- the spy's cost to a call: bytes a second from the line to the caller with
  no spy, with a spy reading, and with a spy that never reads;
- an agent-check answer (connect, the line, the close);
- a ring to its tile on the board: from the caller's connection to the
  board's event that shows the line ringing.

Only loopback; everything started is stopped at the end.
Usage: bench/vmodem_control_bench.py   (VMODEM_BIN for another binary)
"""

import json
import os
import re
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VMODEM = os.environ.get("VMODEM_BIN", os.path.join(TOP, "build", "tools", "vmodem"))
LINES = 64
MIB = 1 << 20


def wait_log(path, pattern):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        match = re.search(pattern, open(path, "rb").read())
        if match:
            return match
        time.sleep(0.02)
    raise SystemExit(f"no {pattern!r} in {path}")


def read_until(fd, wanted, timeout=10):
    got = b""
    deadline = time.monotonic() + timeout
    while wanted not in got:
        if time.monotonic() > deadline:
            raise SystemExit(f"no {wanted!r}: {got[-200:]!r}")
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            got += os.read(fd, 65536)
    return got


def control(path, request):
    with socket.socket(socket.AF_UNIX) as sock:
        sock.connect(path)
        started = time.perf_counter()
        sock.sendall(json.dumps(request).encode() + b"\n")
        answer = b""
        while not answer.endswith(b"\n"):
            answer += sock.recv(1 << 20)
        return time.perf_counter() - started, json.loads(answer)


def main():
    directory = tempfile.mkdtemp(prefix="vmodem-control-bench-")
    links = [f"n{i + 1}" for i in range(LINES)]
    log = os.path.join(directory, "log")
    modem = subprocess.Popen([VMODEM, "--raw", "--listen", "127.0.0.1:0", "--agent", "127.0.0.1:0", "--control",
                              "ctl.sock", "--board", "127.0.0.1:0", "--per-address", "0", "--rate", "0/60", *links], cwd=directory,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open(log, "wb"))
    try:
        port = int(wait_log(log, rb"listening on 127\.0\.0\.1:(\d+)").group(1))
        agent = int(wait_log(log, rb"agent check on 127\.0\.0\.1:(\d+)").group(1))
        wait_log(log, rb"control socket on")
        sock_path = os.path.join(directory, "ctl.sock")
        lines = []
        for link in links:
            fd = os.open(os.path.join(directory, link), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            os.write(fd, b"ATE0S0=1\r")
            read_until(fd, b"OK\r\n")
            lines.append(fd)
        board = int(wait_log(log, rb"board on http://127\.0\.0\.1:(\d+)/").group(1))
        events = urllib.request.urlopen(f"http://127.0.0.1:{board}/events", timeout=10)

        def next_status():
            while True:
                text = events.readline()
                if text.startswith(b"data: "):
                    return json.loads(text[6:])

        next_status()
        rings = []
        for _ in range(20):
            started = time.perf_counter()
            ringer = socket.create_connection(("127.0.0.1", port))
            # The line answers on the first ring: the tile shows the call ringing or already connected.
            deadline = time.monotonic() + 10
            while next_status()["lines"][0]["state"] not in ("ringing", "connected"):
                if time.monotonic() > deadline:
                    raise SystemExit("the ring never showed on the board")
            rings.append(time.perf_counter() - started)
            read_until(lines[0], b"CONNECT")
            ringer.close()
            read_until(lines[0], b"NO CARRIER")
            while True:  # the carrier drop gives the line a fresh pty
                try:
                    if not os.read(lines[0], 65536):
                        break
                except BlockingIOError:
                    time.sleep(0.005)
                except OSError:
                    break
            os.close(lines[0])
            lines[0] = os.open(os.path.join(directory, links[0]), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            os.write(lines[0], b"ATE0S0=1\r")
            read_until(lines[0], b"OK\r\n")
            deadline = time.monotonic() + 10
            while next_status()["lines"][0]["state"] != "free":
                if time.monotonic() > deadline:
                    raise SystemExit("the line never came back free")
        events.close()
        callers = []
        for fd in lines:
            callers.append(socket.create_connection(("127.0.0.1", port)))
            read_until(fd, b"CONNECT")
        _, status = control(sock_path, {"command": "status"})
        up = sum(1 for line in status["lines"] if line["state"] == "connected")
        assert up == LINES, up
        answers = sorted(control(sock_path, {"command": "status"})[0] for _ in range(200))
        commands = []
        for _ in range(20):
            started = time.perf_counter()
            subprocess.run([VMODEM, "ctl", "--control", sock_path, "status"], check=True, stdout=subprocess.DEVNULL)
            commands.append(time.perf_counter() - started)
        agents = []
        for _ in range(200):
            started = time.perf_counter()
            with socket.create_connection(("127.0.0.1", agent)) as check:
                said = b""
                while chunk := check.recv(100):
                    said += chunk
            agents.append(time.perf_counter() - started)
        print(f"agent said: {said!r}")

        # Line 1's call: 32 MiB from the line to the caller, best of 3 each way of spying.
        line, caller = lines[0], callers[0]
        caller.setblocking(False)

        def throughput():
            block = b"x" * 65536
            total = 32 * MIB
            sent = got = 0
            started = time.perf_counter()
            while got < total:
                writable = [line] if sent < total else []
                ready_r, ready_w, _ = select.select([caller], writable, [], 5)
                if not ready_r and not ready_w:
                    raise SystemExit("the call stalled")
                if ready_w:
                    try:
                        sent += os.write(line, block[:min(len(block), total - sent)])
                    except BlockingIOError:
                        pass
                if ready_r:
                    got += len(caller.recv(1 << 20))
            return total / (time.perf_counter() - started) / MIB

        def spy(reading):
            sock = socket.socket(socket.AF_UNIX)
            sock.connect(sock_path)
            sock.sendall(b'{"command":"spy","line":1}\n')
            answer = b""
            while not answer.endswith(b"\n"):
                answer += sock.recv(1)
            if not reading:
                return sock, None
            pid = os.fork()
            if pid == 0:
                while sock.recv(1 << 20):
                    pass
                os._exit(0)
            return sock, pid

        figures = {}
        for name, mode in (("no spy", None), ("a spy reading", True), ("a spy not reading", False), ("no spy", None)):
            held = spy(mode) if mode is not None else (None, None)
            best = max(throughput() for _ in range(3))
            figures.setdefault(name, []).append(best)
            if held[0]:
                held[0].close()
            if held[1]:
                os.kill(held[1], signal.SIGTERM)
                os.waitpid(held[1], 0)
            time.sleep(0.2)

        def ms(values, q):
            return statistics.quantiles(values, n=100)[q - 1] * 1000 if q != 50 else statistics.median(values) * 1000

        print(f"status answer with {LINES} lines and {LINES} calls up: median {ms(answers, 50):.3f} ms, "
              f"p90 {ms(answers, 90):.3f} ms, {len(json.dumps(status))} bytes")
        print(f"ctl status (the whole command): median {ms(commands, 50):.2f} ms")
        print(f"ring to its tile on the board: median {ms(rings, 50):.2f} ms, max {max(rings) * 1000:.2f} ms "
              f"({len(rings)} rings)")
        print(f"agent-check answer: median {ms(agents, 50):.3f} ms, p90 {ms(agents, 90):.3f} ms")
        for name, values in figures.items():
            print(f"line -> caller with {name}: {', '.join(f'{v:.1f}' for v in values)} MiB/s")
        return 0
    finally:
        modem.send_signal(signal.SIGTERM)
        modem.wait(timeout=10)
        shutil.rmtree(directory, True)


if __name__ == "__main__":
    sys.exit(main())
