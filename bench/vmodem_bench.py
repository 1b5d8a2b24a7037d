#!/usr/bin/env python3
"""What the virtual modem costs, beside socat relaying TCP to a pty as the
floor of a user-space relay, measured in the same run on the same machine:

- idle CPU and wake-ups with 4 and with 64 lines up and no call;
- bytes a second through one call each way (caller to line, line to caller):
  telnet, plain TCP (--raw) and SSH (when the modem has --ssh);
- the round trip the modem adds to one keystroke.

A line counts as up only while a program has its slave open, so this script
holds every line open itself. The program on the line (the "agent", this
script started with --agent) runs in a process of its own, so that neither
side waits for the other's interpreter lock.

Only loopback addresses; every wait has a timeout; everything started is
stopped at the end, also on an error or a signal.
"""

import argparse
import ctypes
import hashlib
import os
import random
import re
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import termios
import time
import tty

LOOPBACK = "127.0.0.1"
CHUNK = 65536
SEED = 20261224
REPEATS = 5
STALL = 10.0  # seconds without a byte: the transfer has stalled


def now_ns():
    # CLOCK_MONOTONIC is one clock for every process, so the agent's
    # timestamps and ours compare.
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


class BenchError(Exception):
    pass


class Stopped(BaseException):
    """A signal: not a failed measurement, so nothing catches it on the way
    to the cleanup."""


def wait_readable(fd, timeout, what):
    ready, _, _ = select.select([fd], [], [], timeout)
    if not ready:
        raise BenchError(f"timed out after {timeout:.0f} s waiting for {what}")


def wait_writable(fd, timeout, what):
    _, ready, _ = select.select([], [fd], [], timeout)
    if not ready:
        raise BenchError(f"timed out after {timeout:.0f} s writing {what}")


def write_all(fd, data, timeout, what):
    view = memoryview(data)
    deadline = time.monotonic() + timeout
    while view:
        wait_writable(fd, min(STALL, max(0.0, deadline - time.monotonic())), what)
        written = os.write(fd, view[:CHUNK])
        view = view[written:]


# --- the program on the line -------------------------------------------------


def agent_main():
    """Plays the program on a line; commands on stdin, one answer a line on
    stdout. It stops when its parent goes (stdin closes) or after 15 minutes."""
    signal.alarm(900)
    fd = -1
    pending = bytearray()
    data = b""
    out = sys.stdout

    def reply(text):
        out.write(text + "\n")
        out.flush()

    def read_some(timeout, what):
        if pending:
            chunk = bytes(pending)
            pending.clear()
            return chunk
        wait_readable(fd, timeout, what)
        try:
            chunk = os.read(fd, CHUNK)
        except OSError as error:
            raise BenchError(f"line read failed: {error}") from None
        if not chunk:
            raise BenchError("the line hung up")
        return chunk

    def read_until(pattern, timeout, what):
        deadline = time.monotonic() + timeout
        seen = bytearray()
        while True:
            found = re.search(pattern, seen)
            if found:
                pending[:0] = seen[found.end():]
                return found
            seen += read_some(max(0.0, deadline - time.monotonic()), what)

    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            command = words[0]
            if command == "open":
                path, timeout = words[1], float(words[2])
                deadline = time.monotonic() + timeout
                while not os.path.exists(path):
                    if time.monotonic() > deadline:
                        raise BenchError(f"{path} did not appear")
                    time.sleep(0.01)
                fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_CLOEXEC)
                tty.setraw(fd, termios.TCSANOW)
                reply("ok")
            elif command == "answer":
                read_until(rb"RING", 20, "RING")
                write_all(fd, b"ATA\r", 5, "ATA")
                found = read_until(rb"CONNECT ?([0-9]*)\r\n", 10, "CONNECT")
                reply("ok CONNECT " + found.group(1).decode())
            elif command == "prepare":
                data = random.Random(int(words[2])).randbytes(int(words[1]))
                reply("ok")
            elif command == "recv":
                count, timeout = int(words[1]), float(words[2])
                digest = hashlib.sha256()
                got = 0
                deadline = time.monotonic() + timeout
                while got < count:
                    left = min(STALL, max(0.0, deadline - time.monotonic()))
                    chunk = read_some(left, f"data ({got} of {count} bytes in)")
                    chunk = chunk[: count - got]
                    digest.update(chunk)
                    got += len(chunk)
                reply(f"done {now_ns()} {digest.hexdigest()}")
            elif command == "send":
                write_all(fd, data, float(words[1]), "data")
                reply(f"sent {now_ns()}")
            elif command == "echo":
                count, timeout = int(words[1]), float(words[2])
                deadline = time.monotonic() + timeout
                done = 0
                while done < count:
                    chunk = read_some(max(0.0, deadline - time.monotonic()), "a keystroke")
                    write_all(fd, chunk, 5, "the echo")
                    done += len(chunk)
                reply("done")
            elif command == "close":
                if fd >= 0:
                    os.close(fd)
                fd = -1
                reply("ok")
            else:
                reply(f"error unknown command {command}")
        except (BenchError, OSError) as error:
            reply(f"error {error}")
            return 1
    return 0


def die_with_parent():
    # PR_SET_PDEATHSIG: a child of ours ends with us, even when we are killed.
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM, 0, 0, 0)
    except (OSError, AttributeError):
        pass


class Processes:
    """Everything this run starts, stopped at the end."""

    def __init__(self):
        self.started = []

    def start(self, argv, **kwargs):
        process = subprocess.Popen(argv, preexec_fn=die_with_parent, close_fds=True, **kwargs)
        self.started.append(process)
        return process

    def stop(self, process):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(3)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(3)

    def stop_all(self):
        for process in reversed(self.started):
            try:
                self.stop(process)
            except Exception:  # noqa: BLE001 - stop the others all the same
                pass


class Agent:
    def __init__(self, processes):
        self.process = processes.start(
            [sys.executable, os.path.abspath(__file__), "--agent"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            bufsize=0,
        )
        self.buffer = b""

    def send(self, line):
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()

    def answer(self, timeout=60):
        fd = self.process.stdout.fileno()
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            wait_readable(fd, max(0.0, deadline - time.monotonic()), "the line's program")
            chunk = os.read(fd, 4096)
            if not chunk:
                raise BenchError("the line's program ended")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        words = line.decode().split()
        if not words or words[0] == "error":
            raise BenchError("on the line: " + line.decode())
        return words

    def ask(self, line, timeout=60):
        self.send(line)
        return self.answer(timeout)


# --- callers -------------------------------------------------------------------


class RawCaller:
    """A plain TCP caller (the modem with --raw, and socat)."""

    def __init__(self, port, timeout=10):
        self.sock = socket.create_connection((LOOPBACK, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.setblocking(False)
        self.fd = self.sock.fileno()

    def encode(self, data):
        return data

    def decode(self, chunk):
        return chunk

    def write(self, data, timeout, what="data"):
        write_all(self.fd, self.encode(data), timeout, what)

    def write_wire(self, wire, timeout):
        write_all(self.fd, wire, timeout, "data")

    def read_wire(self, timeout, what="data"):
        wait_readable(self.fd, timeout, what)
        try:
            chunk = os.read(self.fd, CHUNK)
        except BlockingIOError:
            return b""
        if not chunk:
            raise BenchError("the call ended")
        return chunk

    def read_some(self, timeout, what="data"):
        return self.decode(self.read_wire(timeout, what))

    def close(self):
        self.sock.close()


IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
BINARY, ECHO, SGA = 0, 1, 3


class TelnetCaller(RawCaller):
    """A telnet caller that takes the modem's offers (BINARY both ways, ECHO,
    SUPPRESS-GO-AHEAD), answers each option once, doubles 0xFF in what it
    sends and undoubles it in what it gets."""

    def __init__(self, port, timeout=10):
        super().__init__(port, timeout)
        self.state = "data"
        self.verb = 0
        self.his = {}  # options the modem performs, as we agreed
        self.ours = {}  # options we perform
        self.replies = bytearray()
        # The offers come as soon as the connection is up; BINARY must be on
        # both ways before any data, or CR would be padded.
        deadline = time.monotonic() + 5
        while not (self.his.get(BINARY) and self.ours.get(BINARY)):
            self.read_some(max(0.0, deadline - time.monotonic()), "the telnet offers")
        time.sleep(0.05)

    def encode(self, data):
        return data.replace(b"\xff", b"\xff\xff")

    def negotiate(self, verb, option):
        if verb in (WILL, WONT):
            want = verb == WILL and option in (BINARY, ECHO, SGA)
            if self.his.get(option, False) != want or verb == WILL and not want:
                self.his[option] = want
                self.replies += bytes([IAC, DO if want else DONT, option])
        elif verb in (DO, DONT):
            want = verb == DO and option in (BINARY, SGA)
            if self.ours.get(option, False) != want or verb == DO and not want:
                self.ours[option] = want
                self.replies += bytes([IAC, WILL if want else WONT, option])

    def decode(self, chunk):
        if self.state == "data" and IAC not in chunk:
            return chunk
        out = bytearray()
        at = 0
        size = len(chunk)
        while at < size:
            if self.state == "data":
                stop = chunk.find(b"\xff", at)
                if stop < 0:
                    out += chunk[at:]
                    break
                out += chunk[at:stop]
                at = stop + 1
                self.state = "iac"
                continue
            byte = chunk[at]
            at += 1
            if self.state == "iac":
                if byte == IAC:
                    out.append(IAC)
                    self.state = "data"
                elif byte in (WILL, WONT, DO, DONT):
                    self.verb = byte
                    self.state = "verb"
                elif byte == SB:
                    self.state = "sub"
                else:
                    self.state = "data"
            elif self.state == "verb":
                self.negotiate(self.verb, byte)
                self.state = "data"
            elif self.state == "sub":
                if byte == IAC:
                    self.state = "subiac"
            elif self.state == "subiac":
                self.state = "data" if byte == SE else "sub"
        if self.replies:
            write_all(self.fd, bytes(self.replies), 5, "telnet answers")
            self.replies.clear()
        return bytes(out)


class SshCaller:
    """OpenSSH's ssh client as the caller: its stdin and stdout are the call."""

    def __init__(self, processes, port, workdir):
        known = os.path.join(workdir, "known_hosts")
        self.log = open(os.path.join(workdir, "ssh.log"), "wb")
        argv = [
            "ssh", "-T", "-e", "none", "-F", "/dev/null", "-p", str(port),
            "-o", "UserKnownHostsFile=" + known, "-o", "GlobalKnownHostsFile=/dev/null",
            "-o", "StrictHostKeyChecking=accept-new", "-o", "BatchMode=yes",
            "-o", "ConnectTimeout=10", "-o", "LogLevel=ERROR",
            "bench@" + LOOPBACK,
        ]  # fmt: skip
        self.process = processes.start(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log)
        self.wfd = self.process.stdin.fileno()
        self.fd = self.process.stdout.fileno()
        os.set_blocking(self.wfd, False)

    def encode(self, data):
        return data

    def decode(self, chunk):
        return chunk

    def write(self, data, timeout, what="data"):
        write_all(self.wfd, data, timeout, what)

    def write_wire(self, wire, timeout):
        write_all(self.wfd, wire, timeout, "data")

    def read_wire(self, timeout, what="data"):
        wait_readable(self.fd, timeout, what)
        chunk = os.read(self.fd, CHUNK)
        if not chunk:
            raise BenchError("the ssh session ended")
        return chunk

    def read_some(self, timeout, what="data"):
        return self.read_wire(timeout, what)

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.terminate()
        self.log.close()


# --- measurements --------------------------------------------------------------


def upload(caller, agent, payload, digest, timeout):
    """Caller to line: bytes a second from the first byte sent to the last
    byte read on the line. The caller's encoding is done before the clock
    starts: it is the caller's cost, not the modem's."""
    wire = caller.encode(payload)
    agent.send(f"recv {len(payload)} {timeout}")
    started = now_ns()
    caller.write_wire(wire, timeout)
    words = agent.answer(timeout)
    if words[2] != digest:
        raise BenchError("caller to line: the line got other bytes than were sent")
    return len(payload) / ((int(words[1]) - started) / 1e9)


def download(caller, agent, payload, digest, timeout):
    """Line to caller: the line writes, the caller reads all of it. The
    clock stops when the last byte on the wire is in (its length is known:
    after the negotiation only 0xFF is doubled); the caller decodes
    afterwards, and any other byte on the wire fails the check."""
    expected = len(caller.encode(payload))
    wire = bytearray()
    started = now_ns()
    agent.send(f"send {timeout}")
    deadline = time.monotonic() + timeout
    while len(wire) < expected:
        left = min(STALL, max(0.0, deadline - time.monotonic()))
        wire += caller.read_wire(left, f"data ({len(wire)} of {expected} bytes in)")
    ended = now_ns()
    agent.answer(timeout)
    received = caller.decode(bytes(wire))
    if len(received) != len(payload) or hashlib.sha256(received).hexdigest() != digest:
        raise BenchError("line to caller: the caller got other bytes than were sent")
    return len(payload) / ((ended - started) / 1e9)


def round_trips(caller, agent, samples, warmup=20):
    """One keystroke: the caller sends a byte, the line echoes it, the caller
    gets it back; seconds for each."""
    letters = b"abcdefghijklmnopqrstuvwxyz"
    total = samples + warmup
    agent.send(f"echo {total} 120")
    times = []
    for i in range(total):
        key = letters[i % len(letters) : i % len(letters) + 1]
        started = now_ns()
        caller.write(key, 5, "a keystroke")
        got = b""
        while not got:
            got = caller.read_some(5, "the echo")
        ended = now_ns()
        if got != key:
            raise BenchError(f"keystroke {key!r} came back as {got!r}")
        if i >= warmup:
            times.append((ended - started) / 1e9)
        time.sleep(0.001)  # keystrokes, not a stream
    agent.answer(30)
    return times


def free_port():
    with socket.socket() as probe:
        probe.bind((LOOPBACK, 0))
        return probe.getsockname()[1]


class Modem:
    def __init__(self, processes, binary, workdir, name, lines, extra=()):
        self.dir = os.path.join(workdir, name)
        os.mkdir(self.dir)
        self.links = [os.path.join(self.dir, f"node{i + 1}") for i in range(lines)]
        self.logpath = os.path.join(self.dir, "vmodem.log")
        log = open(self.logpath, "wb")
        argv = [binary, "--listen", LOOPBACK + ":0", *extra, *self.links]
        self.process = processes.start(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log, cwd=self.dir)
        log.close()
        self.pid = self.process.pid
        self.ports = self.wait_ports(10)
        self.held = []

    def log(self):
        with open(self.logpath, "rb") as log:
            return log.read().decode(errors="replace")

    def wait_ports(self, timeout):
        deadline = time.monotonic() + timeout
        pattern = re.compile(r"listening on 127\.0\.0\.1:(\d+) \((\w[\w ]*)\)")
        while time.monotonic() < deadline:
            text = self.log()
            found = {kind: int(port) for port, kind in pattern.findall(text)}
            if found and all(os.path.islink(link) for link in self.links):
                return found
            if self.process.poll() is not None:
                raise BenchError(f"korvex-vmodem ended: {text.strip()}")
            time.sleep(0.02)
        raise BenchError("korvex-vmodem printed no listening port: " + self.log().strip())

    def port(self, kind):
        for name, port in self.ports.items():
            if name.startswith(kind):
                return port
        raise BenchError(f"no {kind} port in: {self.log().strip()}")

    def hold_lines(self, links=None):
        """A program holds each line open, as KORVEX waiting for a call."""
        for link in links or self.links:
            self.held.append(os.open(link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC))

    def release(self):
        for fd in self.held:
            os.close(fd)
        self.held.clear()


def tasks(pid):
    try:
        return os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        raise BenchError(f"process {pid} is gone") from None


def usage(pid):
    """CPU seconds from /proc/PID/stat (clock ticks), from schedstat (ns,
    when the kernel keeps it), and context switches of every thread."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    runtime = 0
    have_schedstat = True
    switches = 0
    for task in tasks(pid):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as schedstat:
                runtime += int(schedstat.read().split()[0])
        except (FileNotFoundError, ValueError, IndexError):
            have_schedstat = False
        try:
            with open(f"/proc/{pid}/task/{task}/status") as status:
                for line in status:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
        except FileNotFoundError:
            pass
    return ticks, runtime if have_schedstat else None, switches


def idle(subjects, seconds):
    """Share of one core and wake-ups a second of each process over the
    same window."""
    hz = os.sysconf("SC_CLK_TCK")
    before = {name: usage(pid) for name, pid in subjects.items()}
    started = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - started
    result = {}
    for name, pid in subjects.items():
        ticks0, run0, sw0 = before[name]
        ticks1, run1, sw1 = usage(pid)
        if run0 is not None and run1 is not None:
            cpu = (run1 - run0) / 1e9
        else:
            cpu = (ticks1 - ticks0) / hz
        result[name] = {
            "cpu": 100 * cpu / elapsed,
            "tick_cpu": 100 * (ticks1 - ticks0) / hz / elapsed,
            "wakeups": (sw1 - sw0) / elapsed,
            "switches": sw1 - sw0,
        }
    return result


# --- the run -------------------------------------------------------------------


def mb(rate):
    return rate / 1e6


def ms(seconds):
    return seconds * 1e3


def machine():
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{os.cpu_count()} CPUs, {model}, Linux {os.uname().release}"


def version(argv):
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=10)
        return (done.stdout or done.stderr).strip().splitlines()[0]
    except (OSError, subprocess.TimeoutExpired, IndexError):
        return "unknown"


class Subject:
    """One call up through one relay (a modem or socat), measured in turns
    with the others so that a busy moment of the machine falls on all."""

    def __init__(self, name, relay, agent, caller):
        self.name = name
        self.relay = relay
        self.agent = agent
        self.caller = caller
        self.up, self.down, self.trips = [], [], []
        self.cpu = {"up": 0.0, "down": 0.0}  # the relay's CPU seconds, all transfers

    def timed(self, direction, measure):
        before = usage(self.relay.pid)
        rate = measure()
        after = usage(self.relay.pid)
        if before[1] is not None and after[1] is not None:
            self.cpu[direction] += (after[1] - before[1]) / 1e9
        else:
            self.cpu[direction] += (after[0] - before[0]) / os.sysconf("SC_CLK_TCK")
        return rate

    def close(self, processes):
        try:
            self.caller.close()
        except OSError:
            pass
        try:
            self.agent.ask("close", 10)
        except (BenchError, OSError):
            pass  # the line's program has gone already
        processes.stop(self.agent.process)
        processes.stop(self.relay)


def open_modem(processes, binary, workdir, name, extra, size):
    modem = Modem(processes, binary, workdir, name, 1, extra)
    agent = Agent(processes)
    caller = None
    try:
        agent.ask(f"open {modem.links[0]} 10")
        agent.ask(f"prepare {size} {SEED}", 60)
        time.sleep(0.2)  # the modem sees the line open
        if name == "ssh":
            caller = SshCaller(processes, modem.port("ssh"), workdir)
        elif name == "raw":
            caller = RawCaller(modem.port("plain"))
        else:
            caller = TelnetCaller(modem.port("telnet"))
        agent.ask("answer", 30)
    except Exception:
        if caller is not None:
            caller.close()
        processes.stop(agent.process)
        processes.stop(modem.process)
        raise
    return Subject(name, modem.process, agent, caller)


def open_socat(processes, socat, workdir, size):
    link = os.path.join(workdir, "socat-line")
    log = open(os.path.join(workdir, "socat.log"), "wb")
    for _ in range(5):
        port = free_port()
        argv = [socat, f"TCP-LISTEN:{port},bind={LOOPBACK},reuseaddr", f"PTY,raw,echo=0,link={link}"]
        relay = processes.start(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        caller = None
        deadline = time.monotonic() + 5
        while caller is None and time.monotonic() < deadline and relay.poll() is None:
            try:
                caller = RawCaller(port)
            except OSError:
                time.sleep(0.02)
        if caller is not None:
            break
        processes.stop(relay)  # the port was taken meanwhile: another
    else:
        raise BenchError("socat did not take a connection")
    log.close()
    agent = Agent(processes)
    agent.ask(f"open {link} 10")
    agent.ask(f"prepare {size} {SEED}", 60)
    return Subject("socat", relay, agent, caller)


def measure(subjects, payload, digest, samples, timeout, failures, processes):
    """Transfers and keystrokes in turns over every call up."""
    active = list(subjects)

    def each(step):
        for subject in list(active):
            try:
                step(subject)
            except (BenchError, OSError) as error:
                # The line's own account says more than a broken pipe.
                try:
                    error = subject.agent.answer(2)
                except BenchError as reported:
                    error = reported if "on the line" in str(reported) else error
                failures[subject.name] = str(error)
                print(f"  {subject.name}: FAILED: {error}", file=sys.stderr, flush=True)
                active.remove(subject)
                subject.close(processes)

    for round_ in range(REPEATS):
        print(f"  transfers, round {round_ + 1} of {REPEATS}", file=sys.stderr, flush=True)
        each(lambda s: s.up.append(s.timed("up", lambda: upload(s.caller, s.agent, payload, digest, timeout))))
        each(lambda s: s.down.append(s.timed("down", lambda: download(s.caller, s.agent, payload, digest, timeout))))
    print(f"  keystrokes: {samples} on each call", file=sys.stderr, flush=True)
    block = 50
    done = 0
    while done < samples:
        count = min(block, samples - done)
        each(lambda s: s.trips.extend(round_trips(s.caller, s.agent, count, warmup=5 if done else 20)))
        done += count
    for subject in active:
        print(
            f"  {subject.name}: caller->line {mb(max(subject.up)):.1f} MB/s, "
            f"line->caller {mb(max(subject.down)):.1f} MB/s (best of {REPEATS}), "
            f"round trip median {ms(statistics.median(subject.trips)):.3f} ms",
            file=sys.stderr,
            flush=True,
        )
    return {
        s.name: {
            # The best of the rounds: another program's work on this
            # machine only ever slows a transfer down.
            "up": max(s.up),
            "down": max(s.down),
            "trips": s.trips,
            "cpu_up": s.cpu["up"] / (len(s.up) * len(payload) / 2**20),
            "cpu_down": s.cpu["down"] / (len(s.down) * len(payload) / 2**20),
        }
        for s in active
    }


def verdict(ok):
    return "ok" if ok else "MISSED"


def run(args):
    binary = os.path.abspath(args.vmodem)
    if not os.access(binary, os.X_OK):
        raise BenchError(f"no korvex-vmodem at {binary}")
    socat = shutil.which(args.socat) or args.socat
    if not os.access(socat, os.X_OK):
        raise BenchError("socat not found (Debian's socat package)")
    help_text = subprocess.run([binary, "--help"], capture_output=True, text=True, timeout=10).stdout
    has_ssh = "--ssh" in help_text
    ssh_note = None
    if has_ssh and not shutil.which("ssh"):
        has_ssh, ssh_note = False, "the modem has --ssh, but there is no ssh client (openssh-client)"
    elif not has_ssh:
        ssh_note = "this korvex-vmodem has no --ssh (see its --help): SSH not measured"

    processes = Processes()
    workdir = tempfile.mkdtemp(prefix="vmodem-bench-")
    notes = []
    failures = {}
    try:
        size = args.megabytes * 1024 * 1024
        print(f"korvex-vmodem benchmark on {machine()}", file=sys.stderr, flush=True)
        print(f"  preparing {args.megabytes} MiB of random bytes", file=sys.stderr, flush=True)
        payload = random.Random(SEED).randbytes(size)
        digest = hashlib.sha256(payload).hexdigest()

        # Idle: the modems and socat waiting side by side over one window.
        subjects = {}
        modems = []
        for lines in (4, 64):
            modem = Modem(processes, binary, workdir, f"idle{lines}", lines)
            modem.hold_lines()
            modems.append(modem)
            subjects[f"vmodem{lines}"] = modem.pid
        if has_ssh:
            key = os.path.join(workdir, "idle-host-key")
            modem = Modem(processes, binary, workdir, "idle4ssh", 4, ["--ssh", LOOPBACK + ":0", "--host-key", key])
            modem.hold_lines()
            modems.append(modem)
            subjects["vmodem4ssh"] = modem.pid
        socat_log = open(os.path.join(workdir, "socat-idle.log"), "wb")
        idle_socat = processes.start(
            [socat, f"TCP-LISTEN:{free_port()},bind={LOOPBACK},reuseaddr",
             f"PTY,raw,echo=0,link={os.path.join(workdir, 'socat-idle')}"],
            stdin=subprocess.DEVNULL, stdout=socat_log, stderr=socat_log,
        )  # fmt: skip
        socat_log.close()
        subjects["socat"] = idle_socat.pid
        time.sleep(2)  # the line opens settle
        print(f"  idle: {args.seconds} s with 4 and 64 lines held open, no call", file=sys.stderr, flush=True)
        idle_figures = idle(subjects, args.seconds)
        for modem in modems:
            modem.release()
            processes.stop(modem.process)
        processes.stop(idle_socat)

        # Throughput and round trips: one call each.
        timeout = max(60.0, args.megabytes * 4.0)
        print("  calls: socat, telnet, plain TCP" + (", ssh" if has_ssh else ""), file=sys.stderr, flush=True)
        subjects = [open_socat(processes, socat, workdir, size)]
        calls = [("telnet", []), ("raw", ["--raw"])]
        if has_ssh:
            calls.append(("ssh", ["--ssh", LOOPBACK + ":0", "--host-key", os.path.join(workdir, "host-key")]))
        for name, extra in calls:
            try:
                subjects.append(open_modem(processes, binary, workdir, name, extra, size))
            except BenchError as error:
                # A failed call is a result too: the other figures still count.
                failures[name] = str(error)
                print(f"  {name}: FAILED: {error}", file=sys.stderr, flush=True)
        figures = measure(subjects, payload, digest, args.samples, timeout, failures, processes)
        if "socat" not in figures:
            raise BenchError("the socat call failed: " + failures["socat"])
        for subject in subjects:
            subject.close(processes)
    finally:
        # A second signal must not cut the cleanup short.
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, signal.SIG_IGN)
        processes.stop_all()
        shutil.rmtree(workdir, ignore_errors=True)

    # The table.
    rows = []
    target_cpu = 0.01

    def idle_rows(name, label):
        got = idle_figures[name]
        rows.append((f"idle CPU, {label} (% of a core)", f"{got['cpu']:.5f}",
                     f"{idle_figures['socat']['cpu']:.5f}", f"< {target_cpu} %",
                     verdict(got["cpu"] < target_cpu)))  # fmt: skip
        rows.append((f"idle wake-ups, {label} (per s)", f"{got['wakeups']:.2f}",
                     f"{idle_figures['socat']['wakeups']:.2f}", "0", verdict(got["switches"] == 0)))  # fmt: skip

    idle_rows("vmodem4", "4 lines")
    idle_rows("vmodem64", "64 lines")
    if "vmodem4ssh" in idle_figures:
        idle_rows("vmodem4ssh", "4 lines, telnet + ssh")

    floor = figures["socat"]
    for direction, label in (("up", "caller → line"), ("down", "line → caller")):
        for name, what in (("telnet", "telnet"), ("raw", "plain TCP (--raw)"), ("ssh", "ssh")):
            if name in failures:
                rows.append((f"{what} {label} (MB/s)", "failed", f"{mb(floor[direction]):.1f}",
                             "≥ 80 % of socat" if name != "ssh" else "(figure only)", "FAILED"))  # fmt: skip
            if name not in figures:
                continue
            got = figures[name][direction]
            share = got / floor[direction]
            if name == "ssh":
                target, ok = "(figure only)", None
            else:
                target, ok = "≥ 80 % of socat", share >= 0.8
            rows.append((f"{what} {label} (MB/s)", f"{mb(got):.1f} ({100 * share:.0f} %)",
                         f"{mb(floor[direction]):.1f}", target, "—" if ok is None else verdict(ok)))  # fmt: skip
    for direction, label in (("up", "caller → line"), ("down", "line → caller")):
        for name, what in (("telnet", "telnet"), ("raw", "plain TCP (--raw)"), ("ssh", "ssh")):
            if name in figures:
                rows.append((f"relay CPU, {what} {label} (ms per MiB)", f"{1e3 * figures[name]['cpu_' + direction]:.2f}",
                             f"{1e3 * floor['cpu_' + direction]:.2f}", "(figure only)", "—"))  # fmt: skip
    socat_median = statistics.median(floor["trips"])
    for name, what in (("telnet", "telnet"), ("raw", "plain TCP (--raw)"), ("ssh", "ssh")):
        if name in failures:
            rows.append((f"keystroke round trip, {what}, median (ms)", "failed", f"{ms(socat_median):.3f}",
                         "< socat + 0.2 ms" if name != "ssh" else "(figure only)", "FAILED"))  # fmt: skip
        if name not in figures:
            continue
        median = statistics.median(figures[name]["trips"])
        extra = median - socat_median
        if name == "ssh":
            target, ok = "(figure only)", None
        else:
            target, ok = "< socat + 0.2 ms", extra < 0.0002
        rows.append((f"keystroke round trip, {what}, median (ms)", f"{ms(median):.3f} ({ms(extra):+.3f})",
                     f"{ms(socat_median):.3f}", target, "—" if ok is None else verdict(ok)))  # fmt: skip

    header = ("figure", "vmodem", "socat", "target", "verdict")
    widths = [max(len(str(row[i])) for row in [header, *rows]) for i in range(5)]
    print()
    for row in [header, tuple("-" * w for w in widths), *rows]:
        print("  ".join(str(cell).ljust(widths[i]) for i, cell in enumerate(row)).rstrip())
    notes.append(
        f"{args.megabytes} MiB of random bytes each way through one call, {REPEATS} times, the best "
        f"shown; {args.samples} keystrokes, one a millisecond, in blocks of 50 (a few at the start of each "
        "not counted); the calls (socat and each of the modem's) are all up at once and measured in turns. "
        f"Idle over {args.seconds} s with every line held open by a program. Idle CPU from the threads' schedstat run time (nanoseconds), wake-ups from their "
        "voluntary and involuntary context switches; socat's idle figure is socat waiting in TCP-LISTEN."
    )
    ticks = ", ".join(f"{name} {got['tick_cpu']:.3f} %" for name, got in idle_figures.items())
    notes.append(f"Idle CPU from utime + stime in /proc/PID/stat (clock ticks of 1/{os.sysconf('SC_CLK_TCK')} s, "
                 f"too coarse for the target over this window): {ticks}.")  # fmt: skip
    notes.append("telnet: the caller takes the modem's BINARY, ECHO and SUPPRESS-GO-AHEAD offers and doubles 0xFF; "
                 "plain TCP: the modem with --raw, the same wire as socat's.")  # fmt: skip
    if ssh_note:
        notes.append(ssh_note)
    for name, error in failures.items():
        notes.append(f"the {name} call failed: {error}")
    for note in notes:
        print("note: " + note)
    trips_note = []
    for name in ("socat", "telnet", "raw", "ssh"):
        if name in figures:
            trips = sorted(figures[name]["trips"])
            p90 = trips[int(0.9 * (len(trips) - 1))]
            trips_note.append(f"{name} p90 {ms(p90):.3f} ms")
    print("note: round trip " + ", ".join(trips_note))

    if args.markdown:
        lines = [
            "## Virtual modem (korvex-vmodem) beside socat",
            "",
            f"Machine: {machine()}; {version([binary, '--version'])}; {socat_version(socat)}.",
            f"Run with `scripts/bench-vmodem` on {time.strftime('%Y-%m-%d', time.gmtime())}.",
            "",
            "| " + " | ".join(header) + " |",
            "|" + "|".join("---" for _ in header) + "|",
        ]
        lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
        lines.append("")
        lines += [f"- {note}" for note in notes]
        lines.append("- round trip " + ", ".join(trips_note) + ".")
        lines.append("")
        temporary = args.markdown + ".tmp"
        with open(temporary, "w") as out:
            out.write("\n".join(lines))
        os.replace(temporary, args.markdown)
        print(f"Markdown written to {args.markdown}", file=sys.stderr)
    missed = any(row[4] in ("MISSED", "FAILED") for row in rows)
    return 1 if failures or (missed and args.strict) else 0


def socat_version(socat):
    try:
        done = subprocess.run([socat, "-V"], capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return "socat"
    found = re.search(r"socat version (\S+)", done.stdout)
    return "socat " + found.group(1) if found else "socat"


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--agent":
        return agent_main()
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--vmodem", required=True, help="the korvex-vmodem binary")
    parser.add_argument("--socat", default="socat", help="the socat binary")
    parser.add_argument("--seconds", type=float, default=20, help="idle window (default 20)")
    parser.add_argument("--megabytes", type=int, default=32, help="MiB each way (default 32)")
    parser.add_argument("--samples", type=int, default=500, help="keystrokes (at least 200; default 500)")
    parser.add_argument("--markdown", help="also write the table as Markdown to this file")
    parser.add_argument("--strict", action="store_true", help="exit 1 when a target is missed")
    args = parser.parse_args()
    if args.samples < 200 or args.megabytes < 1 or args.seconds < 1:
        parser.error("--samples must be at least 200, --megabytes and --seconds at least 1")

    def stop(number, _frame):
        raise Stopped(f"stopped by signal {number}")

    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, stop)
    signal.signal(signal.SIGALRM, stop)
    signal.alarm(1800)  # a bound on the whole run, whatever hangs
    try:
        return run(args)
    except (BenchError, Stopped) as error:
        print(f"vmodem_bench: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
