#!/usr/bin/env python3
"""A soak of the whole chain: N nodes (a directory each, with KORVEX.CFG,
korvex-loop.conf and the stand-in BBS, scripts/korvex-loop running KORVEX
on a pty terminal of 80 x 25) behind one virtual modem on one telnet port.
Telnet callers, one a node at once, ring the hunt group until CALLS calls
have been made: each waits for the BBS's "press Enter: ", types a word of
its own and Enter, and waits for "Goodbye!" and the end of the connection.
Meanwhile a hostile thread keeps opening connections from another loopback
address that send garbage, negotiate telnet without ever reading, stay
silent, or connect and drop at once.

At the end every node's counters (KORVEX.STS, KORVEX.LOG) must equal the
calls the modem says that node answered, every word typed must be in the
stand-in BBS's records exactly once, the modem must still run and nothing
may be left running in the node directories. The figures come out as a
Markdown section (--markdown FILE writes it there too); the exit code is 0
only when every check held.

The node kits of the end-to-end tests (tests/e2e) set the nodes up. Only
loopback addresses; every wait has a timeout; everything started is stopped
at the end, also on an error or a signal.
"""

from __future__ import annotations

import argparse
import errno
import os
import platform
import random
import re
import selectors
import signal
import socket
import statistics
import subprocess
import shutil
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, ".."))
sys.dont_write_bytecode = True

CALLER_ADDRESS = "127.0.0.1"
HOSTILE_ADDRESS = "127.0.0.2"  # apart from the callers', so the modem's log tells them apart
GREETING = b"Welcome to the KORVEX demonstration BBS!"
PROMPT = b"press Enter: "
GOODBYE = b"Goodbye!"
BUSY = b"All lines are busy"
CALL_TIMEOUT = 60.0  # seconds for one call from connect to its end
BUSY_PAUSE = (0.2, 0.6)  # a caller who found the lines busy calls again after this
HOSTILE_HOLD = (0.3, 2.5)  # seconds a hostile connection stays: below the rings' 3 s
MOST_FAILURES = 10  # failed calls before the soak gives up
SETTLE_TIMEOUT = 90.0  # for the nodes to be back on their main screens at the end
SEED = 20270101

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240

CALL_LINE = re.compile(r"korvex-vmodem: call on (?P<line>\S+) from (?P<address>\S+) port (?P<port>\d+): "
                       r"(?:answered on ring (?P<ring>\d+)|not answered), [\d.]+ s, "
                       r"\d+ bytes in, \d+ bytes out \((?P<ended>[^)]*)\)")
BUSY_LINE = re.compile(r"korvex-vmodem: busy: (?P<address>\S+) port (?P<port>\d+): (?P<why>.*)")
# What the loop, KORVEX and the stand-in BBS say on a node in a soak: the
# loop's check of the settings, a BBS started and ended and the line hung up
# after it, KORVEX's line hung up under it (a caller gone right after the
# answer) and the loop trying again, the Terminate at the end.
LOOP_MESSAGES = (
    ("BBS started", re.compile(r"^korvex-loop: BBS call: running \./demo-bbs \d+ -p1$")),
    ("BBS's greeting", re.compile(r"^demo-bbs: a caller at \d+ bps on COM1$")),
    ("KORVEX lost its line", re.compile(r"^korvex: line lost: .* reads as hung up")),
    ("the loop tried again", re.compile(r"^korvex-loop: KORVEX lost its line; trying again in 1 s")),
    ("Terminate", re.compile(r"^korvex-loop: KORVEX terminated; the loop ends$")),
    ("BBS ended", re.compile(r"^korvex-loop: the BBS ended with code 0 after \d+ s$")),
    ("line hung up after the call",
     re.compile(r"^korvex-loop: the BBS call is over; the line COM1 is hung up \(DTR dropped\) before KORVEX starts again$")),
    ("the loop's check of the settings", re.compile(r"^korvex-loop: check: ")),
)
REFUSED_LINE = re.compile(r"korvex-vmodem: refused (?P<address>\S+?)(?: port \d+)?: (?P<why>.*)")


class SoakError(Exception):
    pass


class Stopped(BaseException):
    """A signal: not a failed check, so nothing catches it on the way to the
    cleanup."""


class _Kit(unittest.TestCase):
    """The node kits are written for a test case: this one collects their
    cleanups and turns their failures into exceptions."""

    def runTest(self) -> None:  # pragma: no cover - never run
        pass


def percentile(values: list[float], share: float) -> float:
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    index = min(len(ordered) - 1, max(0, int(round(share * (len(ordered) - 1)))))
    return ordered[index]


# --- the callers ---------------------------------------------------------------


class CallResult:
    def __init__(self, word: str):
        self.word = word
        self.port = 0
        self.busy = False
        self.greeting_s: float | None = None
        self.total_s: float | None = None
        self.error: str | None = None


def one_call(port: int, word: str) -> CallResult:
    """One telnet caller: connect, the greeting, the prompt, the word and
    Enter, "Goodbye!" and the end of the connection."""
    result = CallResult(word)
    received = bytearray()
    started = time.monotonic()
    deadline = started + CALL_TIMEOUT
    try:
        caller = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    except OSError as error:
        result.error = f"no socket: {error}"
        return result
    try:
        caller.bind((CALLER_ADDRESS, 0))
        caller.settimeout(CALL_TIMEOUT)
        caller.connect((CALLER_ADDRESS, port))
        result.port = caller.getsockname()[1]
        started = time.monotonic()
        deadline = started + CALL_TIMEOUT

        def receive_until(text: bytes, what: str) -> bool:
            """False when the connection ended first."""
            while text not in received:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise SoakError(f"no {what} within {CALL_TIMEOUT:.0f} s")
                caller.settimeout(left)
                data = caller.recv(65536)
                if not data:
                    return False
                received.extend(data)
                if result.greeting_s is None and GREETING in received:
                    result.greeting_s = time.monotonic() - started
            return True

        if not receive_until(PROMPT, "prompt"):
            if BUSY in received:
                result.busy = True
                return result
            raise SoakError("the connection ended before the prompt")
        caller.sendall(word.encode() + b"\r\n")
        if not receive_until(GOODBYE, "goodbye"):
            raise SoakError("the connection ended before Goodbye!")
        if f"You typed: {word}".encode() not in received:
            raise SoakError("the BBS did not say back what was typed")
        while True:  # the BBS hangs up: the connection ends
            left = deadline - time.monotonic()
            if left <= 0:
                raise SoakError("the connection stayed up after Goodbye!")
            caller.settimeout(left)
            if not caller.recv(65536):
                break
        result.total_s = time.monotonic() - started
    except (OSError, SoakError) as error:
        tail = bytes(received[-200:])
        result.error = f"{word} (port {result.port}): {error}; last bytes {tail!r}"
    finally:
        caller.close()
    return result


class Callers:
    """One caller a node at once, calling again and again until the calls
    are made."""

    def __init__(self, port: int, calls: int, concurrency: int, stop: threading.Event):
        self.port = port
        self.calls = calls
        self.stop = stop
        self.lock = threading.Lock()
        self.started = 0
        self.results: list[CallResult] = []
        self.busy: list[CallResult] = []
        self.failures: list[CallResult] = []
        self.threads = [threading.Thread(target=self._run, args=(n,), daemon=True)
                        for n in range(concurrency)]

    def start(self) -> None:
        for thread in self.threads:
            thread.start()

    def join(self) -> None:
        for thread in self.threads:
            while thread.is_alive():
                thread.join(0.5)

    def done(self) -> int:
        with self.lock:
            return len(self.results)

    def _next_word(self) -> str | None:
        with self.lock:
            if self.started >= self.calls or len(self.failures) >= MOST_FAILURES:
                return None
            self.started += 1
            return f"soak{self.started:06d}"

    def _run(self, number: int) -> None:
        chance = random.Random(SEED + number)
        time.sleep(number * 0.3)  # not all in the same instant
        word = None
        while not self.stop.is_set():
            if word is None:
                word = self._next_word()
                if word is None:
                    return
            result = one_call(self.port, word)
            with self.lock:
                if result.busy:
                    self.busy.append(result)
                elif result.error:
                    self.failures.append(result)
                    word = None
                else:
                    self.results.append(result)
                    word = None
            if result.busy:
                time.sleep(chance.uniform(*BUSY_PAUSE))


# --- the hostile connections -----------------------------------------------------

KINDS = ("garbage", "negotiation", "silent", "drop")


class _Hostile:
    def __init__(self, kind: str, sock: socket.socket, hold: float, chance: random.Random):
        self.kind = kind
        self.sock = sock
        self.opened = time.monotonic()
        self.until = self.opened + hold
        self.connected = False
        self.received = bytearray()
        self.chance = chance
        self.port = sock.getsockname()[1]


class Hostile:
    """Opens hostile connections at a steady rate on one thread, each held
    for a moment: garbage both ways, telnet negotiation that never reads,
    silence, or a connection dropped at once (half of them with a reset)."""

    def __init__(self, port: int, rate: float, stop: threading.Event):
        self.port = port
        self.rate = rate
        self.stop = stop
        self.made = {kind: 0 for kind in KINDS}
        self.seen = {"closed by the modem": 0, "busy text": 0, "held to the end": 0,
                     "connect failed": 0}
        self.connect_errors: list[str] = []
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.error: BaseException | None = None

    def start(self) -> None:
        if self.rate > 0:
            self.thread.start()

    def join(self) -> None:
        while self.thread.is_alive():
            self.thread.join(0.5)

    def total(self) -> int:
        return sum(self.made.values())

    def _open(self, selector: selectors.BaseSelector, chance: random.Random) -> None:
        kind = KINDS[self.total() % len(KINDS)]
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.bind((HOSTILE_ADDRESS, 0))
            sock.setblocking(False)
            # A small send buffer, so that the negotiation that is never read
            # fills the way quickly.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
            code = sock.connect_ex((CALLER_ADDRESS, self.port))
        except OSError as error:
            sock.close()
            self.seen["connect failed"] += 1
            self.connect_errors.append(str(error))
            return
        if code not in (0, errno.EINPROGRESS):
            sock.close()
            self.seen["connect failed"] += 1
            self.connect_errors.append(os.strerror(code))
            return
        self.made[kind] += 1
        hold = chance.uniform(*HOSTILE_HOLD)
        selector.register(sock, selectors.EVENT_WRITE, _Hostile(kind, sock, hold, chance))

    def _close(self, selector: selectors.BaseSelector, hostile: _Hostile, by_modem: bool) -> None:
        selector.unregister(hostile.sock)
        if BUSY in hostile.received:
            self.seen["busy text"] += 1
        if by_modem:
            self.seen["closed by the modem"] += 1
        else:
            self.seen["held to the end"] += 1
        hostile.sock.close()

    def _step(self, selector: selectors.BaseSelector, hostile: _Hostile, events: int) -> None:
        sock = hostile.sock
        if not hostile.connected:
            code = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if code:
                selector.unregister(sock)
                sock.close()
                self.seen["connect failed"] += 1
                self.connect_errors.append(os.strerror(code))
                return
            hostile.connected = True
            if hostile.kind == "drop":
                if hostile.chance.random() < 0.5:
                    # A reset rather than a goodbye.
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                self._close(selector, hostile, by_modem=False)
                return
            wanted = {"garbage": selectors.EVENT_READ | selectors.EVENT_WRITE,
                      "negotiation": selectors.EVENT_WRITE,
                      "silent": selectors.EVENT_READ}[hostile.kind]
            selector.modify(sock, wanted, hostile)
            return
        try:
            if events & selectors.EVENT_READ:
                data = sock.recv(65536)
                if not data:
                    self._close(selector, hostile, by_modem=True)
                    return
                hostile.received.extend(data[:4096])
            if events & selectors.EVENT_WRITE:
                if hostile.kind == "garbage":
                    sock.send(hostile.chance.randbytes(hostile.chance.randint(1, 512)))
                else:
                    sock.send(self._negotiation(hostile.chance))
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:  # reset by the modem, or a broken pipe
            self._close(selector, hostile, by_modem=True)

    @staticmethod
    def _negotiation(chance: random.Random) -> bytes:
        out = bytearray()
        for _ in range(64):
            if chance.random() < 0.1:
                # A subnegotiation, now and then left open.
                out += bytes([IAC, SB, chance.randrange(256)]) + chance.randbytes(8)
                if chance.random() < 0.5:
                    out += bytes([IAC, SE])
            else:
                out += bytes([IAC, chance.choice((DO, DONT, WILL, WONT)), chance.randrange(256)])
        return bytes(out)

    def _run(self) -> None:
        chance = random.Random(SEED)
        selector = selectors.DefaultSelector()
        interval = 1.0 / self.rate
        next_open = time.monotonic()
        try:
            while not self.stop.is_set() or selector.get_map():
                now = time.monotonic()
                if not self.stop.is_set() and now >= next_open:
                    self._open(selector, chance)
                    next_open += interval
                    if next_open < now - 1.0:
                        next_open = now  # fell behind: no burst to catch up
                for key in list(selector.get_map().values()):
                    hostile = key.data
                    if now >= hostile.until or (self.stop.is_set() and now >= hostile.opened + 0.2):
                        self._close(selector, hostile, by_modem=False)
                wait = max(0.0, min(next_open - time.monotonic(), 0.05))
                for key, events in selector.select(wait):
                    if key.fileobj.fileno() >= 0 and key.fd in selector.get_map():
                        self._step(selector, key.data, events)
                # The negotiation flood writes only while the way is open; a
                # full socket buffer leaves it waiting, unread, as meant.
        except BaseException as error:  # surfaced by the report
            self.error = error
        finally:
            for key in list(selector.get_map().values()):
                key.data.sock.close()
            selector.close()


# --- the modem -------------------------------------------------------------------


def proc_status(pid: int) -> dict[str, str]:
    values = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            values[name] = value.strip()
    return values


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks  # utime, stime


def descriptors(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


class ModemRun:
    def __init__(self, binary: str, links: list[str], directory: str):
        self.output_path = os.path.join(directory, "modem.log")
        self.output = open(self.output_path, "w+b")
        self.process = subprocess.Popen(
            [binary, "--listen", f"{CALLER_ADDRESS}:0", "--per-address", "0", "--rate", "0/60",
             "--allow", "127.0.0.0/8", *links],
            cwd=directory, stdin=subprocess.DEVNULL, stdout=self.output, stderr=subprocess.STDOUT)
        self.port = 0
        deadline = time.monotonic() + 15
        while not self.port or not all(os.path.islink(link) for link in links):
            found = re.search(r"listening on \S+:(\d+)", self.text())
            self.port = int(found.group(1)) if found else 0
            if self.process.poll() is not None:
                raise SoakError(f"the virtual modem ended at start:\n{self.text()}")
            if time.monotonic() > deadline:
                raise SoakError(f"the virtual modem is not ready:\n{self.text()}")
            time.sleep(0.02)

    def text(self) -> str:
        self.output.flush()
        with open(self.output_path, "rb") as output:
            return output.read().decode(errors="replace")

    def running(self) -> bool:
        return self.process.poll() is None

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.output.close()


# --- the soak --------------------------------------------------------------------


def settle_and_terminate(node, harness) -> int:
    """Alt-X once KORVEX itself runs (no BBS) and shows its main screen;
    again if a restart in between took it. The loop's exit code."""
    deadline = time.monotonic() + SETTLE_TIMEOUT
    while time.monotonic() < deadline:
        if node.process.poll() is not None:
            return node.process.returncode
        below = [name for _, name in harness.descendants(node.process.pid)]
        if below != ["korvex"]:
            time.sleep(0.2)
            continue
        try:
            node.wait_main_screen(timeout=5)
        except AssertionError:
            continue
        node.send(b"\x1bx")
        try:
            return node.process.wait(timeout=3)
        except subprocess.TimeoutExpired:
            continue
    raise SoakError(f"node {node.directory} did not terminate\n{node.dump()[-4000:]}")


def status_counters(node) -> tuple[int, int, int]:
    lines = node.read_file("KORVEX.STS").decode("latin-1").split("\r\n")
    return int(lines[0]), int(lines[1]), int(lines[2])


def soak(options: argparse.Namespace) -> tuple[str, list[str]]:
    os.environ["KORVEX_BIN"] = options.korvex
    os.environ["VMODEM_BIN"] = options.vmodem
    sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
    import harness  # noqa: E402  (needs the binaries' paths first)
    import test_wrapper_kit as node_module  # noqa: E402

    kit = _Kit()
    problems: list[str] = []
    modem: ModemRun | None = None
    place: str | None = None
    nodes: list = []
    stop = threading.Event()
    callers = hostile = None
    try:
        nodes = [node_module.Node(kit) for _ in range(options.nodes)]
        place = tempfile.mkdtemp(prefix="korvex-soak-")
        links = [node.path("COM1") for node in nodes]
        modem = ModemRun(options.vmodem, links, place)
        for node in nodes:
            node.device = os.path.realpath(node.path("COM1"))
            node.start(modem=False)
        for node in nodes:
            node.wait_main_screen(timeout=30)
        fds_before = descriptors(modem.process.pid)
        cpu_before = cpu_seconds(modem.process.pid)

        callers = Callers(modem.port, options.calls, options.nodes, stop)
        hostile = Hostile(modem.port, options.hostile_rate, stop)
        began = time.monotonic()
        callers.start()
        hostile.start()
        last_word = began
        while any(thread.is_alive() for thread in callers.threads):
            time.sleep(1)
            if not options.quiet and time.monotonic() - last_word >= 30:
                last_word = time.monotonic()
                print(f"soak: {callers.done()} calls, {hostile.total()} hostile connections, "
                      f"{(last_word - began) / 60:.1f} min", file=sys.stderr, flush=True)
            if not modem.running():
                problems.append(f"the modem ended during the soak (code {modem.process.returncode})")
                break
        stop.set()
        callers.join()
        elapsed = time.monotonic() - began
        hostile.join()

        # The modem after the soak, before anything is stopped.
        modem_running = modem.running()
        if modem_running:
            status = proc_status(modem.process.pid)
            peak_rss = int(status["VmHWM"].split()[0]) / 1024
            rss = int(status["VmRSS"].split()[0]) / 1024
            cpu = cpu_seconds(modem.process.pid) - cpu_before
            cpu_all = cpu_seconds(modem.process.pid)
        else:
            problems.append("the modem is not running after the soak")
            peak_rss = rss = cpu = cpu_all = float("nan")

        exits = []
        for node in nodes:
            exits.append(settle_and_terminate(node, harness))
        time.sleep(0.5)
        fds_after = descriptors(modem.process.pid) if modem.running() else -1
        if modem_running and not modem.running():
            problems.append("the modem ended while the nodes were stopped")
        log_text = modem.text()

        # --- the checks ---
        answered: dict[str, list[re.Match]] = {link: [] for link in links}
        hostile_log = {"rang a line, not answered": 0, "answered by a node": 0, "busy": 0}
        refusals: dict[str, int] = {}
        caller_rings: dict[str, int] = {}
        caller_answered = 0
        caller_busy_logged = 0
        for line in log_text.splitlines():
            if (match := CALL_LINE.search(line)):
                from_hostile = match["address"] == HOSTILE_ADDRESS
                if match["ring"] is not None:
                    if match["line"] in answered:
                        answered[match["line"]].append(match)
                    else:
                        problems.append(f"a call on a line the soak does not know: {line}")
                    if from_hostile:
                        hostile_log["answered by a node"] += 1
                    else:
                        caller_answered += 1
                        caller_rings[match["ring"]] = caller_rings.get(match["ring"], 0) + 1
                elif from_hostile:
                    hostile_log["rang a line, not answered"] += 1
                else:
                    problems.append(f"a caller's call was not answered: {line}")
            elif (match := BUSY_LINE.search(line)):
                if match["address"] == HOSTILE_ADDRESS:
                    hostile_log["busy"] += 1
                else:
                    caller_busy_logged += 1
            elif (match := REFUSED_LINE.search(line)):
                refusals[match["why"]] = refusals.get(match["why"], 0) + 1
                if match["address"] != HOSTILE_ADDRESS:
                    problems.append(f"the guard refused a caller: {line}")

        made = len(callers.results)
        if made != options.calls:
            problems.append(f"{made} of {options.calls} calls made")
        for failure in callers.failures:
            problems.append(f"call failed: {failure.error}")
        if caller_answered != made:
            problems.append(f"the modem logged {caller_answered} answered calls of the callers, "
                            f"{made} were made")

        per_node = []
        messages: dict[str, int] = {}
        words_seen: dict[str, int] = {}
        for number, (node, link, code) in enumerate(zip(nodes, links, exits), start=1):
            if code != 0:
                problems.append(f"node {number}: the loop ended with {code}")
            bbs, fax, events = status_counters(node)
            log_lines = harness.split_lines(node.read_file("KORVEX.LOG"))
            bbs_lines = [line for line in log_lines if "Incoming BBS Call!" in line]
            other = [line for line in log_lines if "Incoming" in line and "Incoming BBS Call!" not in line]
            # One record a line; only LF ends one (what a hostile caller
            # typed may hold any other line-ending character).
            record = (node.read_file("demo-bbs.log").decode("latin-1").split("\n")[:-1]
                      if node.has_file("demo-bbs.log") else [])
            node_answered = len(answered[link])
            per_node.append((number, node_answered, bbs, len(bbs_lines), len(record)))
            if not bbs == len(bbs_lines) == node_answered == len(record):
                problems.append(f"node {number}: answered {node_answered}, KORVEX.STS BBS {bbs}, "
                                f"KORVEX.LOG BBS lines {len(bbs_lines)}, BBS records {len(record)}")
            if fax or events or other:
                problems.append(f"node {number}: fax {fax}, events {events}, other log lines {other[:3]}")
            for entry in record:
                if (found := re.search(r"typed '(soak\d+)', ended by (.*)$", entry)):
                    words_seen[found.group(1)] = words_seen.get(found.group(1), 0) + 1
                    if found.group(2) != "Enter":
                        problems.append(f"node {number}: {found.group(1)}'s call ended by {found.group(2)}")
            for line in node.loop_errors().splitlines():
                kind = next((name for name, pattern in LOOP_MESSAGES if pattern.search(line)), None)
                if kind:
                    messages[kind] = messages.get(kind, 0) + 1
                elif line:
                    problems.append(f"node {number}: the loop or KORVEX said: {line}")
            left = node_module.processes_in(node.directory)
            if left:
                problems.append(f"node {number}: processes left in the node directory: {left}")
            if node.holds_lock():
                problems.append(f"node {number}: lock file left")
        total_bbs = sum(row[2] for row in per_node)
        if total_bbs != options.calls + hostile_log["answered by a node"]:
            problems.append(f"the nodes' BBS counters sum to {total_bbs}, not {options.calls}"
                            + (f" + {hostile_log['answered by a node']} hostile"
                               if hostile_log["answered by a node"] else ""))
        for result in callers.results:
            if words_seen.get(result.word, 0) != 1:
                problems.append(f"{result.word} is {words_seen.get(result.word, 0)} times in the records")
        typed = {result.word for result in callers.results}
        strays = sorted(set(words_seen) - typed)
        if strays:
            problems.append(f"words in the records nobody typed to the end: {strays[:5]}")
        if modem_running and fds_after > fds_before:
            problems.append(f"the modem holds {fds_after} descriptors after the soak, {fds_before} before")
        if hostile.error:
            problems.append(f"the hostile thread failed: {hostile.error!r}")

        greetings = [r.greeting_s for r in callers.results if r.greeting_s is not None]
        totals = [r.total_s for r in callers.results if r.total_s is not None]
        figures = {
            "nodes": options.nodes, "calls": made, "minutes": elapsed / 60,
            "rate": made / (elapsed / 60) if elapsed else 0.0,
            "greeting_median": statistics.median(greetings) if greetings else float("nan"),
            "greeting_p95": percentile(greetings, 0.95),
            "call_median": statistics.median(totals) if totals else float("nan"),
            "busy": len(callers.busy), "busy_logged": caller_busy_logged,
            "rings": caller_rings, "per_node": per_node,
            "hostile_made": dict(hostile.made), "hostile_total": hostile.total(),
            "hostile_seen": dict(hostile.seen), "hostile_log": hostile_log, "refusals": refusals,
            "hostile_rate": options.hostile_rate, "messages": messages,
            "peak_rss": peak_rss, "rss": rss, "cpu": cpu, "cpu_all": cpu_all,
            "fds_before": fds_before, "fds_after": fds_after, "modem_running": modem_running,
        }
        return markdown(figures, problems, options), problems
    finally:
        stop.set()
        if callers:
            callers.join()
        if hostile:
            hostile.join()
        if place and problems:
            # What shows a failure is kept: the modem's log and each node's files.
            for number, node in enumerate(nodes, start=1):
                for name in ("KORVEX.LOG", "KORVEX.STS", "demo-bbs.log"):
                    if node.has_file(name):
                        shutil.copy(node.path(name), os.path.join(place, f"node{number}.{name}"))
                with open(os.path.join(place, f"node{number}.loop.err"), "w") as errors:
                    errors.write(node.loop_errors())
                with open(os.path.join(place, f"node{number}.screen"), "w") as screen:
                    screen.write(node.dump())
            print(f"soak: the modem's log and the nodes' files are kept in {place}", file=sys.stderr)
        kit.doCleanups()  # the nodes: their loops, terminals and directories
        if modem:
            modem.stop()
        if place and not problems:
            shutil.rmtree(place, ignore_errors=True)


def markdown(f: dict, problems: list[str], options: argparse.Namespace) -> str:
    machine = f"{os.cpu_count()} CPUs, {platform.machine()}, Linux {platform.release()}"
    try:
        load = os.getloadavg()[0]
        machine += f", load average {load:.1f} at the end"
    except OSError:
        pass
    rings = ", ".join(f"ring {ring}: {count}" for ring, count in sorted(f["rings"].items()))
    hostile_made = ", ".join(f"{kind} {count}" for kind, count in f["hostile_made"].items())
    seen = ", ".join(f"{what} {count}" for what, count in f["hostile_seen"].items())
    answered = ", ".join(f"{what} {count}" for what, count in f["hostile_log"].items())
    if f["refusals"]:
        answered += ", " + ", ".join(f"refused ({why}) {count}" for why, count in f["refusals"].items())
    unlogged = f["hostile_total"] - sum(f["hostile_log"].values()) - sum(f["refusals"].values())
    answered += f", no line in the log {unlogged}"
    nodes = "; ".join(f"node {n}: {a} answered, STS {s}, LOG {l}, records {r}"
                      for n, a, s, l, r in f["per_node"])
    said = ", ".join(f"{what} {count}" for what, count in f["messages"].items())
    verdict = "every check held" if not problems else f"{len(problems)} checks failed"
    lines = [
        "## Soak: calls through the modem, KORVEX and the loop",
        "",
        f"Machine: {machine}. Run with `scripts/soak --nodes {options.nodes} --calls {options.calls} "
        f"--hostile-rate {options.hostile_rate:g}/s` on {time.strftime('%Y-%m-%d', time.gmtime())}.",
        "",
        "| figure | value |",
        "|---|---|",
        f"| nodes behind one telnet port | {f['nodes']} |",
        f"| calls made (each to Goodbye! and the hang-up) | {f['calls']} |",
        f"| minutes | {f['minutes']:.1f} |",
        f"| calls a minute | {f['rate']:.1f} |",
        f"| connect -> the BBS's greeting, median (s) | {f['greeting_median']:.2f} |",
        f"| connect -> the BBS's greeting, p95 (s) | {f['greeting_p95']:.2f} |",
        f"| connect -> the end of the call, median (s) | {f['call_median']:.2f} |",
        f"| callers who found all lines busy and called again | {f['busy']} (logged busy: {f['busy_logged']}) |",
        f"| hostile connections made | {f['hostile_total']} ({hostile_made}) |",
        f"| how the modem answered them, by its log | {answered} |",
        f"| what the hostile side saw | {seen} |",
        f"| modem's peak resident memory (VmHWM) | {f['peak_rss']:.2f} MB (VmRSS {f['rss']:.2f} MB at the end) |",
        f"| modem's CPU during the soak | {f['cpu']:.2f} s ({f['cpu_all']:.2f} s since its start) |",
        f"| modem's open descriptors, before and after | {f['fds_before']} / {f['fds_after']} |",
        f"| what the nodes said on stderr (loop, KORVEX, BBS) | {said} |",
        f"| checks | {verdict} |",
        "",
        f"- One caller a node at once from {CALLER_ADDRESS}, each waiting for \"press Enter: \", typing "
        "a word of its own and Enter, then waiting for \"Goodbye!\" and the end of the connection; a "
        "caller who finds all lines busy calls again after a fraction of a second. KORVEX answers on "
        "the second ring (RC=2, rings 3 s apart), so the greeting comes some 3 s after the connect.",
        (f"- Hostile connections from {HOSTILE_ADDRESS} at {f['hostile_rate']:g} a second, in turn: random "
         "bytes both ways, telnet negotiation (DO/DONT/WILL/WONT, open subnegotiations) written and never "
         f"read, silence, a connect dropped at once (half with a reset); each held {HOSTILE_HOLD[0]:g} to "
         f"{HOSTILE_HOLD[1]:g} s, below the 3 s to the second ring, so that only one coming right after "
         "another's ring is answered." if f["hostile_rate"] > 0 else "- No hostile connections.")
        + " The modem runs with `--per-address 0 --rate 0/60 --allow 127.0.0.0/8`.",
        f"- Calls answered on: {rings or 'none'}. Per node: {nodes}.",
        "- Checked: each node's KORVEX.STS BBS counter, KORVEX.LOG BBS lines and stand-in BBS records "
        "equal the calls the modem logged as answered on that node (their sum: the calls made, plus any "
        "hostile connection a node answered); every word typed is in the records exactly once; the "
        "modem runs to the end; no process left in the node directories, no lock left.",
    ]
    if problems:
        lines += ["", "Failed checks:", ""] + [f"- {problem}" for problem in problems[:40]]
        if len(problems) > 40:
            lines.append(f"- ... and {len(problems) - 40} more")
    return "\n".join(lines) + "\n"


def rate_value(text: str) -> float:
    value = text[:-2] if text.endswith("/s") else text
    try:
        rate = float(value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a rate a second: {text!r} (e.g. 2/s)") from None
    if rate < 0 or rate > 1000:
        raise argparse.ArgumentTypeError(f"rate out of range (0 to 1000 a second): {text!r}")
    return rate


def count_value(low: int, high: int):
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{value} is out of range ({low} to {high})")
        return value
    return parse


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--korvex", default=os.path.join(TOP, "build", "korvex"))
    parser.add_argument("--vmodem", default=os.path.join(TOP, "build", "tools", "vmodem"))
    parser.add_argument("--nodes", type=count_value(1, 64), default=4)
    parser.add_argument("--calls", type=count_value(1, 1_000_000), default=1000)
    parser.add_argument("--hostile-rate", type=rate_value, default=2.0, metavar="N/s",
                        help="hostile connections a second (default 2/s; 0: none)")
    parser.add_argument("--markdown", metavar="FILE", help="write the figures there too")
    parser.add_argument("--quiet", action="store_true", help="no progress lines on stderr")
    options = parser.parse_args()
    for path in (options.korvex, options.vmodem):
        if not os.access(path, os.X_OK):
            print(f"soak: no program at {path}", file=sys.stderr)
            return 2

    def stopped(number, _frame):
        raise Stopped(f"stopped by signal {number}")

    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, stopped)
    try:
        text, problems = soak(options)
    except (SoakError, AssertionError, Stopped) as error:
        print(f"soak: {error}", file=sys.stderr)
        return 1
    print(text, end="")
    if options.markdown:
        temporary = options.markdown + ".part"
        with open(temporary, "w") as output:
            output.write(text)
        os.replace(temporary, options.markdown)
    return 0 if not problems else 1


if __name__ == "__main__":
    sys.exit(main())
