#!/usr/bin/env python3
"""Browser callers' figures, beside websockify (Debian's, bridging WebSocket
to a pty through socat) in the same run on the same machine:

- bytes a second through one WebSocket call each way (caller to line, line
  to caller);
- the round trip of one keystroke (the line echoes it);
- the time from the WebSocket connect to RING on the line (the modem only);
- the page's first paint in headless Chromium (when installed).

  bench/web_bench.py [--vmodem build/tools/vmodem] [--megabytes 8] [--rounds 5] [--markdown FILE]

Only loopback addresses; everything started is stopped at the end.
"""

import argparse
import multiprocessing
import os
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from websocket_client import WebSocketCaller  # noqa: E402

CHUNK = 65536
KEYSTROKES = 200


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for(check, what, timeout=15.0):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise SystemExit(f"web_bench: never {what}")
        time.sleep(0.01)


def open_line(path):
    wait_for(lambda: os.path.exists(path), f"the line {path}")
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    attributes = termios.tcgetattr(fd)
    attributes[2] &= ~termios.HUPCL
    termios.tcsetattr(fd, termios.TCSANOW, attributes)
    return fd


def read_until(fd, wanted, timeout=15.0):
    seen = b""
    deadline = time.monotonic() + timeout
    while wanted not in seen:
        ready, _, _ = select.select([fd], [], [], max(0, deadline - time.monotonic()))
        if not ready:
            raise SystemExit(f"web_bench: no {wanted!r} on the line, got {seen[-80:]!r}")
        seen += os.read(fd, 4096)
    return seen


class FastCaller(WebSocketCaller):
    """Masks with one big integer XOR: the client's own cost stays small."""

    def send(self, payload, opcode=2):
        mask = os.urandom(4)
        length = len(payload)
        header = bytes([0x80 | opcode])
        if length < 126:
            header += bytes([0x80 | length])
        elif length < 65536:
            header += bytes([0x80 | 126]) + length.to_bytes(2, "big")
        else:
            header += bytes([0x80 | 127]) + length.to_bytes(8, "big")
        key = (mask * (length // 4 + 1))[:length]
        masked = (int.from_bytes(payload, "big") ^ int.from_bytes(key, "big")).to_bytes(length, "big")
        self.sock.sendall(header + mask + masked)


def drain(line_fd, total):
    """The program on the line taking `total` bytes, in a process of its own."""
    got = 0
    while got < total:
        got += len(os.read(line_fd, CHUNK))


def fill(line_fd, total, block):
    """The program on the line writing `total` bytes, in a process of its own."""
    left = total
    while left > 0:
        left -= os.write(line_fd, block[:min(left, CHUNK)])


def measure(caller, line_fd, megabytes):
    total = megabytes * 1024 * 1024
    block = bytes(range(256)) * (CHUNK // 256)
    # The line's side runs in a process of its own, so that neither side
    # waits for the other's interpreter lock and the relay is what is measured.
    forked = multiprocessing.get_context("fork")
    # Caller to line.
    reader = forked.Process(target=drain, args=(line_fd, total))
    started = time.monotonic()
    reader.start()
    sent = 0
    while sent < total:
        caller.send(block)
        sent += len(block)
    reader.join(60)
    to_line = total / (time.monotonic() - started)
    # Line to caller.
    caller.data = b""
    writer = forked.Process(target=fill, args=(line_fd, total, block))
    started = time.monotonic()
    writer.start()
    received = 0
    while received < total:
        caller.read_once(1.0)
        received += len(caller.data)
        caller.data = b""
    writer.join(60)
    to_caller = total / (time.monotonic() - started)
    # Keystrokes, echoed by the line.
    stop = threading.Event()

    def echo():
        while not stop.is_set():
            ready, _, _ = select.select([line_fd], [], [], 0.1)
            if ready:
                os.write(line_fd, os.read(line_fd, 4096))
    echoer = threading.Thread(target=echo)
    echoer.start()
    trips = []
    for i in range(KEYSTROKES):
        key = bytes([0x41 + i % 26])
        caller.data = b""
        started = time.monotonic_ns()
        caller.send(key)
        while key not in caller.data:
            caller.read_once(1.0)
        trips.append((time.monotonic_ns() - started) / 1000.0)
    stop.set()
    echoer.join()
    return to_line, to_caller, statistics.median(trips)


class ModemCall:
    """korvex-vmodem --web with one line and one WebSocket call up on it."""

    def __init__(self, vmodem, directory):
        self.process = subprocess.Popen([vmodem, "--web", "127.0.0.1:0", "--listen", "127.0.0.1:0", "COM1"],
                                        cwd=directory, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.caller = None
        self.line = None
        try:
            log = b""
            while b"(web)" not in log:
                log += self.process.stderr.readline()
            port = int(log.split(b"(web)")[0].rsplit(b":", 1)[1])
            self.line = open_line(os.path.join(directory, "COM1"))
            os.write(self.line, b"ATE0\r")
            read_until(self.line, b"OK")
            rings = []
            for _ in range(5):
                started = time.monotonic_ns()
                probe = WebSocketCaller(port)
                read_until(self.line, b"RING")
                rings.append((time.monotonic_ns() - started) / 1e6)
                probe.close()
                time.sleep(0.2)
                read_until(self.line, b"", 0.1)
            self.ring = statistics.median(rings)
            self.caller = FastCaller(port)
            read_until(self.line, b"RING")
            os.write(self.line, b"ATA\r")
            read_until(self.line, b"CONNECT")
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.caller is not None:
            self.caller.close()
        if self.line is not None:
            os.close(self.line)
        self.process.terminate()
        self.process.wait(10)


class WebsockifyCall:
    """websockify bridging WebSocket to TCP, socat bridging that to a pty,
    one call up; None when either is not installed."""

    def __init__(self, directory):
        tcp, ws = free_port(), free_port()
        link = os.path.join(directory, "ttyW")
        self.socat = subprocess.Popen(["socat", f"TCP-LISTEN:{tcp},bind=127.0.0.1,reuseaddr",
                                       f"PTY,link={link},raw,echo=0"], stderr=subprocess.DEVNULL)
        self.bridge = subprocess.Popen(["websockify", f"127.0.0.1:{ws}", f"127.0.0.1:{tcp}"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.caller = None
        self.line = None
        try:
            def up():
                with socket.socket() as probe:
                    return probe.connect_ex(("127.0.0.1", ws)) == 0
            wait_for(up, "websockify")
            time.sleep(0.3)
            self.caller = FastCaller(ws, path="/")
            self.line = open_line(link)
        except BaseException:
            self.close()
            raise

    @staticmethod
    def installed():
        return shutil.which("websockify") is not None and shutil.which("socat") is not None

    def close(self):
        if self.caller is not None:
            self.caller.close()
        if self.line is not None:
            os.close(self.line)
        self.bridge.terminate()
        self.socat.terminate()
        self.bridge.wait(10)
        self.socat.wait(10)


def first_paint(vmodem, directory):
    if not shutil.which("chromium") or not shutil.which("chromedriver"):
        return None
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        return None
    process = subprocess.Popen([vmodem, "--web", "127.0.0.1:0", "--listen", "127.0.0.1:0", "COM2"], cwd=directory,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        log = b""
        while b"(web)" not in log:
            log += process.stderr.readline()
        port = int(log.split(b"(web)")[0].rsplit(b":", 1)[1])
        paints = []
        for _ in range(5):
            options = webdriver.ChromeOptions()
            profile = tempfile.mkdtemp(dir=directory)
            for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                         "--disable-background-networking", "--disable-component-update", "--disable-sync",
                         f"--user-data-dir={profile}"):
                options.add_argument(flag)
            if os.geteuid() == 0:
                options.add_argument("--no-sandbox")
            driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
            try:
                driver.get(f"http://127.0.0.1:{port}/")
                time.sleep(0.5)
                paint = driver.execute_script(
                    "const p = performance.getEntriesByName('first-contentful-paint')[0]"
                    " || performance.getEntriesByName('first-paint')[0]; return p ? p.startTime : null;")
                if paint is not None:
                    paints.append(paint)
            finally:
                driver.quit()
        return statistics.median(paints) if paints else None
    finally:
        process.terminate()
        process.wait(10)


def summary(runs):
    """(best, lowest, highest) of each rate; (median, lowest, highest) of
    the round trips' medians."""
    ups, downs, trips = zip(*runs)
    return ((max(ups), min(ups), max(ups)), (max(downs), min(downs), max(downs)),
            (statistics.median(trips), min(trips), max(trips)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--vmodem", default=os.path.join("build", "tools", "vmodem"))
    parser.add_argument("--megabytes", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=5, help="transfers each way and keystroke runs (default 5)")
    parser.add_argument("--markdown")
    arguments = parser.parse_args()
    with tempfile.TemporaryDirectory() as directory:
        # Both calls are up at once and measured in turns, so that a busy
        # moment of the machine falls on both.
        subjects = [ModemCall(os.path.abspath(arguments.vmodem), directory)]
        try:
            if WebsockifyCall.installed():
                subjects.append(WebsockifyCall(directory))
            runs = [[] for _ in subjects]
            for _ in range(arguments.rounds):
                for subject, figures in zip(subjects, runs):
                    figures.append(measure(subject.caller, subject.line, arguments.megabytes))
            ring = subjects[0].ring
        finally:
            for subject in subjects:
                subject.close()
        paint = first_paint(os.path.abspath(arguments.vmodem), directory)
    # The best rate (another program's work only ever slows a transfer
    # down) and the median round trip, each with the spread of the runs.
    modem = summary(runs[0])
    other = summary(runs[1]) if len(runs) > 1 else None
    rows = ["| | korvex-vmodem --web | websockify + socat |", "|---|---|---|"]
    mb = 1024 * 1024

    def cell(values, index, form):
        return form(values[index]) if values else "(not installed)"
    def rate(values):
        best, low, high = values
        return f"{best / mb:.1f} MB/s ({low / mb:.0f}-{high / mb:.0f})"

    def trip(values):
        middle, low, high = values
        return f"{middle:.0f} µs ({low:.0f}-{high:.0f})"
    rows.append(f"| caller to line, best of {arguments.rounds} (range) | {rate(modem[0])} | {cell(other, 0, rate)} |")
    rows.append(f"| line to caller, best of {arguments.rounds} (range) | {rate(modem[1])} | {cell(other, 1, rate)} |")
    rows.append(f"| keystroke round trip, median of {arguments.rounds} runs' medians of {KEYSTROKES} (range) | "
                f"{trip(modem[2])} | {cell(other, 2, trip)} |")
    rows.append(f"| WebSocket connect to RING on the line (median of 5) | {ring:.1f} ms | - |")
    rows.append(f"| the page's first paint, headless Chromium (median of 5) | "
                f"{f'{paint:.0f} ms' if paint is not None else '(no Chromium)'} | - |")
    text = "\n".join(rows) + "\n"
    print(text)
    if arguments.markdown:
        with open(arguments.markdown, "w") as out:
            out.write(text)


if __name__ == "__main__":
    main()
