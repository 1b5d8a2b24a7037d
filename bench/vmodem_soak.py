#!/usr/bin/env python3
"""A soak of many nodes over several modems behind haproxy: every node
answers on the first ring and echoes what its caller sends; callers come
through haproxy's one port, stay a while sending a little every 100 ms, and
leave once everything they sent has come back; then call again. At the end
every caller finishes its call, and the modems' per-call log lines must add
up exactly to what the callers sent and got back, the number of answered
calls must be the number the callers had, and every line must be free.
haproxy names each caller in a PROXY v2 header, which the modems take from
haproxy's address only; each caller dials from a loopback address of its
own, and every call the modems log must name its caller's address.

Usage: bench/vmodem_soak.py [--modems 4] [--lines 16] [--seconds 3600]
Only loopback addresses (modems on 127.0.0.11 and up, callers on 127.0.2.1
and up); everything started is stopped
at the end, also on an error.
"""

import argparse
import json
import os
import random
import re
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VMODEM = os.environ.get("VMODEM_BIN", os.path.join(TOP, "build", "tools", "vmodem"))
HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"
GREETING = b"HELLO\r\n"
BUSY = b"All lines are busy"


class Line:
    """A node's program: answers on the first ring, greets, echoes."""

    def __init__(self, soak, path):
        self.soak, self.path = soak, path
        self.open()

    def open(self):
        self.fd = os.open(self.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
        self.buffer = b""
        self.connected = False
        self.pending = b""
        os.write(self.fd, b"ATE0S0=1\r")
        self.soak.selector.register(self.fd, selectors.EVENT_READ, self)

    def readable(self):
        try:
            data = os.read(self.fd, 65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.soak.selector.unregister(self.fd)
            os.close(self.fd)
            self.open()  # the fresh line after the carrier drop
            return
        if not self.connected:
            self.buffer += data
            at = self.buffer.find(b"CONNECT 33600\r\n")
            if at < 0:
                return
            self.connected = True
            self.soak.answered += 1
            data = self.buffer[at + len(b"CONNECT 33600\r\n"):]
            self.buffer = b""
            self.send(GREETING)
        end = data.find(b"\r\nNO CARRIER\r\n")
        if end >= 0:
            data = data[:end]
            self.connected = False
        self.soak.line_received += len(data)
        self.send(data)

    def send(self, data):
        self.soak.line_sent += len(data)
        self.pending += data
        while self.pending:
            try:
                self.pending = self.pending[os.write(self.fd, self.pending):]
            except BlockingIOError:
                time.sleep(0.001)
            except OSError:
                self.pending = b""


class Caller:
    def __init__(self, soak, number):
        self.soak, self.number = soak, number
        self.sock = None
        self.next_at = time.monotonic() + random.uniform(0, 3)
        self.address = f"127.0.{2 + number // 250}.{1 + number % 250}"

    def dial(self):
        self.sock = socket.create_connection(("127.0.0.1", self.soak.front), timeout=10,
                                             source_address=(self.address, 0))
        self.sock.setblocking(False)
        self.state = "dialling"
        self.got = b""
        self.sent = self.received = 0
        self.leave_at = time.monotonic() + random.uniform(20, 120)
        self.soak.selector.register(self.sock, selectors.EVENT_READ, self)

    def readable(self):
        try:
            data = self.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if self.state == "dialling":
            self.got += data
            if self.got.startswith(GREETING):
                self.state = "up"
                self.received = len(self.got) - len(GREETING)
                self.soak.calls += 1
                return
            if BUSY in self.got or not data:
                self.soak.busy += 1
                self.hang_up(pause=random.uniform(1, 3))
            return
        if not data:
            raise SystemExit(f"caller {self.number}: the call ended before the caller left")
        self.received += len(data)

    def tick(self, now):
        if self.sock is None:
            if now >= self.next_at and not self.soak.stopping:
                self.dial()
            return
        if self.state == "up" and now < self.leave_at and not self.soak.stopping:
            chunk = bytes(random.choices(b"abcdefghijklmnopqrstuvwxyz", k=64))
            self.sock.setblocking(True)
            self.sock.sendall(chunk)
            self.sock.setblocking(False)
            self.sent += len(chunk)
            self.soak.caller_sent += len(chunk)
        elif self.state == "up" and self.received == self.sent:
            self.soak.caller_received += self.received + len(GREETING)
            self.hang_up(pause=random.uniform(0.5, 3))

    def hang_up(self, pause):
        self.soak.selector.unregister(self.sock)
        self.sock.close()
        self.sock = None
        self.next_at = time.monotonic() + pause


class Soak:
    def __init__(self, args):
        self.args = args
        self.selector = selectors.DefaultSelector()
        self.answered = self.calls = self.busy = 0
        self.caller_sent = self.caller_received = self.line_sent = self.line_received = 0
        self.stopping = False
        self.processes = []
        self.dir = tempfile.mkdtemp(prefix="vmodem-soak-")

    def start(self):
        self.modems = []
        for m in range(self.args.modems):
            address = f"127.0.0.{11 + m}"
            directory = os.path.join(self.dir, f"modem{m}")
            os.makedirs(directory)
            links = [f"node{n + 1}/COM1" for n in range(self.args.lines)]
            for link in links:
                os.makedirs(os.path.join(directory, os.path.dirname(link)))
            log = open(os.path.join(directory, "log"), "wb")
            # haproxy reaches 127.0.0.11 and up from 127.0.0.1. A caller who
            # hears busy dials again within seconds: no rate ban.
            process = subprocess.Popen([VMODEM, "--raw", "--listen", f"{address}:0", "--agent", f"{address}:0",
                                        "--control", "ctl.sock", "--proxy-from", "127.0.0.1/32", "--rate", "0/60",
                                        *links],
                                       cwd=directory, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
            self.processes.append(process)
            self.modems.append({"dir": directory, "address": address, "links": links})
        for modem in self.modems:
            text = self.wait_log(modem, rb"agent check on [\d.]+:(\d+)")
            modem["port"] = int(re.search(rb"listening on [\d.]+:(\d+)", text).group(1))
            modem["agent"] = int(re.search(rb"agent check on [\d.]+:(\d+)", text).group(1))
            self.wait_log(modem, rb"control socket on")
            modem["lines"] = [Line(self, os.path.join(modem["dir"], link)) for link in modem["links"]]
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.front = probe.getsockname()[1]
        servers = "".join(f"    server m{i} {m['address']}:{m['port']} check port {m['agent']} agent-port {m['agent']}\n"
                          for i, m in enumerate(self.modems))
        busy = "".join(f"    server m{i} {m['address']}:{m['port']} check port {m['agent']}\n"
                       for i, m in enumerate(self.modems))
        config = os.path.join(self.dir, "haproxy.cfg")
        with open(config, "w") as out:
            out.write(f"""global
    maxconn 4096
defaults
    mode tcp
    timeout connect 5s
    timeout client 1h
    timeout server 1h
    timeout queue 5s
frontend bbs
    bind 127.0.0.1:{self.front}
    use_backend busy if {{ nbsrv(modems) eq 0 }}
    default_backend modems
backend modems
    balance leastconn
    default-server inter 1s fall 2 rise 1 agent-check agent-inter 1s send-proxy-v2
{servers}backend busy
    balance first
    default-server inter 1s fall 2 rise 1 send-proxy-v2
{busy}""")
        self.processes.append(subprocess.Popen([HAPROXY, "-db", "-f", config], stdin=subprocess.DEVNULL,
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(3)  # haproxy's first checks
        nodes = self.args.modems * self.args.lines
        self.callers = [Caller(self, i) for i in range(nodes)]

    def wait_log(self, modem, pattern):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            text = open(os.path.join(modem["dir"], "log"), "rb").read()
            if re.search(pattern, text):
                return text
            time.sleep(0.05)
        raise SystemExit(f"no {pattern!r} in {modem['dir']}/log")

    def run(self):
        end = time.monotonic() + self.args.seconds
        next_tick = time.monotonic()
        most = 0
        while True:
            now = time.monotonic()
            if now >= end and not self.stopping:
                self.stopping = True
                stop_by = now + 30
            if self.stopping and all(c.sock is None for c in self.callers):
                break
            if self.stopping and now > stop_by:
                raise SystemExit("callers did not finish their calls")
            for key, _ in self.selector.select(timeout=max(0, next_tick - now)):
                key.data.readable()
            if time.monotonic() >= next_tick:
                next_tick += 0.1
                for caller in self.callers:
                    caller.tick(time.monotonic())
                most = max(most, sum(1 for c in self.callers if c.sock is not None and c.state == "up"))
        self.most = most

    def serve(self, seconds):
        # The lines keep being read (the carrier drops finish) while waiting.
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            for key, _ in self.selector.select(timeout=0.05):
                key.data.readable()

    def check(self):
        self.serve(3)
        logged_in = logged_out = logged_calls = 0
        addresses = {caller.address for caller in self.callers}
        strangers = set()
        for modem in self.modems:
            text = open(os.path.join(modem["dir"], "log"), "rb").read().decode()
            for match in re.finditer(r" from (\S+) port \d+: answered on ring \d+, [\d.]+ s, (\d+) bytes in, "
                                     r"(\d+) bytes out", text):
                logged_calls += 1
                if match.group(1) not in addresses:
                    strangers.add(match.group(1))
                logged_in += int(match.group(2))
                logged_out += int(match.group(3))
            status = json.loads(subprocess.run([VMODEM, "ctl", "--control", os.path.join(modem["dir"], "ctl.sock"),
                                                "status", "--json"], capture_output=True, text=True,
                                               check=True).stdout)
            states = {line["state"] for line in status["lines"]}
            if states != {"free"}:
                raise SystemExit(f"lines not all free at the end: {states}")
        expected_out = self.caller_received
        result = {
            "nodes": len(self.callers), "seconds": self.args.seconds, "calls": self.calls, "busy": self.busy,
            "most calls up at once": self.most,
            "answered (lines)": self.answered, "answered (logs)": logged_calls,
            "bytes in: callers sent / lines got / logs": (self.caller_sent, self.line_received, logged_in),
            "bytes out: lines sent / callers got / logs": (self.line_sent, expected_out, logged_out),
            "calls logged from no caller's address": sorted(strangers),
        }
        exact = (self.calls == self.answered == logged_calls and self.caller_sent == self.line_received == logged_in
                 and self.line_sent == expected_out == logged_out and not strangers)
        ticks = os.sysconf("SC_CLK_TCK")
        cpu = []
        for process in self.processes[:len(self.modems)]:
            fields = open(f"/proc/{process.pid}/stat").read().rsplit(")", 1)[1].split()
            cpu.append(round((int(fields[11]) + int(fields[12])) / ticks, 2))
        result["modems' CPU seconds"] = cpu
        result["exact"] = exact
        print(json.dumps(result, indent=1))
        return 0 if exact else 1

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
        shutil.rmtree(self.dir, True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--modems", type=int, default=4)
    parser.add_argument("--lines", type=int, default=16)
    parser.add_argument("--seconds", type=float, default=3600)
    args = parser.parse_args()
    random.seed(20270101)
    soak = Soak(args)
    try:
        soak.start()
        soak.run()
        return soak.check()
    finally:
        soak.stop()


if __name__ == "__main__":
    sys.exit(main())
