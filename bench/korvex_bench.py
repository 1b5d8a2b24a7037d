#!/usr/bin/env python3
"""Side-by-side figures for build/korvex and (when installed) mgetty, on the
same kind of rig: each program gets a pty as its modem line, driven from
the pty's master by this script acting as the modem; KORVEX also gets a pty
terminal of 80 x 25, read back through pyte where the screen matters.

Usage: bench/korvex_bench.py BUILD_DIR [--seconds N] [--samples N] [--no-mgetty]
       bench/korvex_bench.py BUILD_DIR --hot-text cmake/korvex-hot-text.ld
(the second writes the linker script of the code a start and the idle loop
run, from a run under valgrind, and measures nothing)

Everything runs on ptys on this machine; nothing touches the network. The
mgetty runs use a configuration of their own, written to
/etc/mgetty/mgetty.config for the run and the original put back after it.
"""

from __future__ import annotations

import argparse
import bisect
import os
import random
import select
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import time
import tty
import fcntl

try:
    import pyte
except ImportError:  # the RING-to-screen figure needs it
    pyte = None

MGETTY = "/usr/sbin/mgetty"
MGETTY_CONFIG = "/etc/mgetty/mgetty.config"
NOISE_LINE = b"NOISE 0123456789 abcdefghijklmnopqrstuvwxyz \xb0\xb1\xb2\r\n"
CLK_TCK = os.sysconf("SC_CLK_TCK")


def now() -> float:
    return time.perf_counter()


def processor_seconds(pid: int) -> float:
    """Processor time so far, to the nanosecond (the scheduler's own count:
    utime and stime come in whole clock ticks, too coarse for an idle run)."""
    try:
        with open(f"/proc/{pid}/schedstat") as stat:
            return int(stat.read().split()[0]) / 1e9
    except OSError:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK


def peak_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class Line:
    """The modem side of a pty line: what the program sends is collected,
    AT commands are answered OK (mgetty's init chat waits for it), and
    ATA is answered with the CONNECT line when asked."""

    def __init__(self, directory: str):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        os.set_blocking(self.master, False)
        self.path = os.ttyname(self.slave)
        self.link = os.path.join(directory, "COM1")
        os.symlink(self.path, self.link)
        self.received = bytearray()
        self.answer_ok = False

    def pump(self) -> bytes:
        got = bytearray()
        while True:
            try:
                chunk = os.read(self.master, 65536)
            except (BlockingIOError, OSError):
                break
            if not chunk:
                break
            got.extend(chunk)
        if got:
            self.received.extend(got)
            if self.answer_ok and b"AT" in got and b"ATA" not in got:
                self.send(b"\r\nOK\r\n")
        return bytes(got)

    def send(self, data: bytes) -> None:
        view = memoryview(data)
        while view:
            try:
                view = view[os.write(self.master, view):]
            except BlockingIOError:
                select.select([], [self.master], [], 0.05)

    def close(self) -> None:
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass
        try:
            os.unlink(self.link)
        except OSError:
            pass


class Terminal:
    """A pty of 80 x 25 for KORVEX's screen; the bytes are counted and,
    with pyte, the screen is kept."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
        os.set_blocking(self.master, False)
        self.bytes = 0
        self.screen = pyte.Screen(80, 25) if pyte else None
        self.stream = pyte.ByteStream(self.screen) if pyte else None

    def pump(self) -> None:
        while True:
            try:
                chunk = os.read(self.master, 65536)
            except (BlockingIOError, OSError):
                return
            if not chunk:
                return
            self.bytes += len(chunk)
            if self.stream:
                self.stream.feed(chunk)

    def shows(self, text: str) -> bool:
        return self.screen is not None and any(text in row for row in self.screen.display)

    def close(self) -> None:
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


class Run:
    """One program on one line in a directory of its own."""

    def __init__(self, kind: str, build: str, work: str, config: dict[str, str] | None = None):
        self.kind = kind
        self.directory = tempfile.mkdtemp(prefix=f"bench-{kind}-", dir=work)
        self.line = Line(self.directory)
        self.terminal = Terminal() if kind == "korvex" else None
        self.process: subprocess.Popen | None = None
        self.build = build
        if kind == "korvex":
            settings = {"CM": "1", "MI": "ATZ", "AS": "ATA", "MO": "ATH1", "MR": "ATZ",
                        "BB": os.path.join(work, "bbs-marker.sh"), "CP": "-p", "RC": "2", "ST": "120"}
            settings.update(config or {})
            with open(os.path.join(self.directory, "KORVEX.CFG"), "w") as cfg:
                cfg.write("".join(f"{k}={v}\r\n" for k, v in settings.items()))
        else:
            self.line.answer_ok = True

    def command(self, wrapped: bool = False) -> list[str]:
        korvex = os.path.join(self.build, "korvex")
        if self.kind == "mgetty":
            return [MGETTY, "-x", "0", self.line.path[len("/dev/"):]]
        if wrapped:
            # The wrapper's step for exit code 20, as samples/korvex-loop.sh has it.
            return ["/bin/sh", "-c", f'"{korvex}"; [ $? -eq 20 ] && exec sh -c "$(tr -d \'\\r\' < BBSEXE.BAT)"']
        return [korvex]

    def start(self, wrapped: bool = False) -> float:
        env = {"PATH": "/usr/bin:/bin", "TERM": "xterm-256color", "HOME": self.directory, "LC_ALL": "C.UTF-8"}
        if self.terminal:
            slave = self.terminal.slave

            def owner() -> None:
                fcntl.ioctl(0, termios.TIOCSCTTY, 0)

            started = now()
            self.process = subprocess.Popen(self.command(wrapped), cwd=self.directory, env=env, stdin=slave,
                                            stdout=slave, stderr=subprocess.DEVNULL, start_new_session=True,
                                            preexec_fn=owner)
        else:
            started = now()
            self.process = subprocess.Popen(self.command(), cwd=self.directory, env=env,
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL, start_new_session=True)
        return started

    @property
    def pid(self) -> int:
        assert self.process
        return self.process.pid

    def pump(self) -> None:
        self.line.pump()
        if self.terminal:
            self.terminal.pump()

    def stop(self) -> None:
        if self.process and self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGTERM)
            except OSError:
                pass
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.process = None

    def close(self) -> None:
        self.stop()
        self.line.close()
        if self.terminal:
            self.terminal.close()
        shutil.rmtree(self.directory, ignore_errors=True)


def serve(runs: list[Run], until: float, condition=None) -> bool:
    """Keeps every line and terminal drained until the time or the condition."""
    fds = {}
    for run in runs:
        fds[run.line.master] = run
        if run.terminal:
            fds[run.terminal.master] = run
    while True:
        if condition and condition():
            return True
        left = until - now()
        if left <= 0:
            return False
        ready, _, _ = select.select(list(fds), [], [], min(left, 0.05))
        for fd in ready:
            fds[fd].pump()


def wait_ready(runs: list[Run], limit: float = 15.0) -> None:
    # Up when the init string has come and (KORVEX) the main screen is shown.
    def ready() -> bool:
        for run in runs:
            if b"ATZ" not in run.line.received:
                return False
            if run.terminal and pyte and not run.terminal.shows("Waiting for Caller"):
                return False
        return True

    if not serve(runs, now() + limit, ready):
        raise RuntimeError("a program did not come up")
    serve(runs, now() + 0.5)  # mgetty settles after its init chat


# --- the figures -----------------------------------------------------------

def idle_cpu(kind: str, build: str, work: str, lines: int, seconds: float) -> tuple[float, int, float]:
    """Share of one core used by `lines` idle programs together; the peak
    memory of the first; terminal bytes a second of the first."""
    runs = [Run(kind, build, work) for _ in range(lines)]
    try:
        for run in runs:
            run.start()
        wait_ready(runs)
        before = sum(processor_seconds(run.pid) for run in runs)
        terminal_before = runs[0].terminal.bytes if runs[0].terminal else 0
        serve(runs, now() + seconds)
        used = sum(processor_seconds(run.pid) for run in runs) - before
        terminal = (runs[0].terminal.bytes - terminal_before) / seconds if runs[0].terminal else 0.0
        return 100.0 * used / seconds, peak_kib(runs[0].pid), terminal
    finally:
        for run in runs:
            run.close()


def peak_over_starts(kind: str, build: str, work: str, starts: int, seconds: float) -> list[int]:
    """VmHWM of one idle program started again and again: where the loader
    puts the C library moves at each start, and with it which of the
    kernel's aligned blocks the pages it touches fall into, so one start's
    figure is one draw."""
    peaks = []
    for _ in range(starts):
        run = Run(kind, build, work)
        try:
            run.start()
            wait_ready([run])
            serve([run], now() + seconds)
            peaks.append(peak_kib(run.pid))
        finally:
            run.close()
    return peaks


def flood_rate(kind: str, build: str, work: str, seconds: float) -> float:
    """Characters a second the program takes off a line flooded with noise lines."""
    run = Run(kind, build, work)
    try:
        run.start()
        wait_ready([run])
        block = NOISE_LINE * (65536 // len(NOISE_LINE))
        sent = 0
        start = now()
        end = start + seconds
        while now() < end:
            _, writable, _ = select.select([], [run.line.master], [], 0.01)
            run.pump()
            if writable:
                try:
                    sent += os.write(run.line.master, block)
                except BlockingIOError:
                    pass
        elapsed = now() - start
        return sent / elapsed
    finally:
        run.close()


def ring_to_screen(build: str, work: str, samples: int) -> list[float]:
    run = Run("korvex", build, work, {"RC": "9"})
    times = []
    try:
        run.start()
        wait_ready([run])
        for _ in range(samples):
            serve([run], now() + random.uniform(0.2, 0.4))  # an idle spell
            sent = now()
            run.line.send(b"RING\r\n")
            if serve([run], now() + 5, lambda: run.terminal.shows("Ring Detected!")):
                times.append(now() - sent)
            run.line.send(b"NO CARRIER\r\n")
            serve([run], now() + 5, lambda: run.terminal.shows("Waiting for Caller"))
        return times
    finally:
        run.close()


def ring_to_answer(kind: str, build: str, work: str, samples: int) -> list[float]:
    times = []
    run = Run(kind, build, work)
    try:
        for _ in range(samples):
            if run.process is None:
                run.line.received.clear()
                run.start()
                wait_ready([run])
            run.line.received.clear()
            run.line.send(b"RING\r\n")
            serve([run], now() + 0.3)
            sent = now()
            run.line.send(b"RING\r\n")
            if serve([run], now() + 5, lambda: b"ATA" in run.line.received):
                times.append(now() - sent)
            # No caller after all: KORVEX goes back to waiting, mgetty ends
            # and is started again for the next sample.
            run.line.send(b"NO CARRIER\r\n")
            if kind == "korvex":
                serve([run], now() + 5, lambda: run.terminal.shows("Waiting for Caller"))
            else:
                run.stop()
        return times
    finally:
        run.close()


def connect_to_bbs(kind: str, build: str, work: str, samples: int) -> list[float]:
    """CONNECT on the line to the BBS program's first bytes back on it: for
    KORVEX through the wrapper's step for exit code 20, for mgetty through
    its login prompt answered at once and its login.config."""
    times = []
    for _ in range(samples):
        run = Run(kind, build, work)
        try:
            run.start(wrapped=True)
            wait_ready([run])
            run.line.send(b"RING\r\nRING\r\n")
            if not serve([run], now() + 5, lambda: b"ATA" in run.line.received):
                continue
            run.line.received.clear()
            sent = now()
            run.line.send(b"CONNECT 38400\r\n")
            if kind == "mgetty":
                if not serve([run], now() + 5, lambda: b"LOGIN:" in run.line.received):
                    continue
                run.line.send(b"bbs\r")
            if serve([run], now() + 5, lambda: b"BBS-UP" in run.line.received):
                times.append(now() - sent)
        finally:
            run.close()
    return times


def compile_helpers(work: str) -> None:
    here = os.path.dirname(os.path.abspath(__file__))
    subprocess.run(["cc", "-O2", "-o", os.path.join(work, "startup_probe"), os.path.join(here, "startup_probe.c"),
                    "-lutil"], check=True)
    source = os.path.join(work, "first_byte.c")
    with open(source, "w") as out:
        out.write('#include <fcntl.h>\n#include <unistd.h>\n'
                  'int main(void) { int fd = open("COM1", O_WRONLY | O_NOCTTY); '
                  'return write(fd, "A", 1) != 1; }\n')
    subprocess.run(["cc", "-O2", "-o", os.path.join(work, "first_byte"), source], check=True)


def probe_start(work: str, directory: str, command: list[str]) -> float | None:
    """One start timed by the small probe: fork to the first byte on the line."""
    done = subprocess.run([os.path.join(work, "startup_probe"), directory] + command,
                          capture_output=True, text=True, timeout=30)
    return int(done.stdout) / 1e6 if done.returncode == 0 and done.stdout.strip() else None


def startup(kind: str, build: str, work: str, samples: int, again: bool = False) -> list[float]:
    """Start to the first byte of the init string on the line: in a fresh
    directory, or (again) in one a run has used before, as on a real line
    where the status file and the log are there from the last run."""
    times = []
    kept = None
    if again:
        kept = Run(kind, build, work)
        kept.line.close()  # the probe makes the line
    for _ in range(samples + (1 if again else 0)):
        run = kept or Run(kind, build, work)
        try:
            if not kept:
                run.line.close()
            took = probe_start(work, run.directory, run.command())
            if took is not None:
                times.append(took)
        finally:
            if not kept:
                shutil.rmtree(run.directory, ignore_errors=True)
                if run.terminal:
                    run.terminal.close()
    if kept:
        times = times[1:]  # the first start made the files
        shutil.rmtree(kept.directory, ignore_errors=True)
        if kept.terminal:
            kept.terminal.close()
    return times


def trivial_startup(work: str, samples: int) -> list[float]:
    """The same for a program that does nothing but write one byte to the line."""
    times = []
    for _ in range(samples):
        directory = tempfile.mkdtemp(dir=work)
        took = probe_start(work, directory, [os.path.join(work, "first_byte")])
        if took is not None:
            times.append(took)
        shutil.rmtree(directory, ignore_errors=True)
    return times


# --- mgetty's configuration ----------------------------------------------------

class MgettySetup:
    """mgetty reads its configuration from one fixed place: written for the
    run (data only, rings 2, no issue file, no prompt wait, the login step
    going straight to the marker program), and the original put back."""

    def __init__(self, work: str):
        self.saved = None
        self.work = work

    def __enter__(self):
        if os.path.exists(MGETTY_CONFIG):
            with open(MGETTY_CONFIG, "rb") as original:
                self.saved = original.read()
        login = os.path.join(self.work, "login.config")
        with open(login, "w") as out:
            out.write(f"* - - {self.work}/bbs-marker.sh @\n")
        os.chmod(login, 0o600)  # mgetty takes no other
        with open(MGETTY_CONFIG, "w") as out:
            out.write("debug 0\nport-owner root\nport-group root\nspeed 38400\ndata-only yes\n"
                      'init-chat "" ATZ OK\nmodem-check-time -1\nrings 2\n'
                      "answer-chat \"\" ATA CONNECT \\c \\r\nissue-file /dev/null\nprompt-waittime 0\n"
                      f"login-prompt LOGIN:\nlogin-conf-file {login}\ntoggle-dtr no\n")
        return self

    def __exit__(self, *exc):
        if self.saved is not None:
            with open(MGETTY_CONFIG, "wb") as out:
                out.write(self.saved)


# --- the code a start and the idle loop run ----------------------------------

def write_hot_text(build: str, work: str, path: str, seconds: float) -> int:
    """Runs KORVEX on the rig's idle line under valgrind's lackey, which
    names every instruction run, and writes the linker script that lays the
    functions it ran side by side at the front of the program's code. The
    kernel maps a program's pages in aligned blocks of 16 around each one
    touched; code run at every start spread among code for calls, child
    programs and errors would map nearly all of it."""
    run = Run("korvex", build, work)
    log = os.path.join(work, "lackey.log")
    maps = ""
    plain = run.command
    run.command = lambda wrapped=False: ["valgrind", "--tool=lackey", "--trace-mem=yes",
                                         f"--log-file={log}"] + plain(wrapped)
    try:
        run.start()
        wait_ready([run], limit=120.0)
        serve([run], now() + seconds)
        with open(f"/proc/{run.pid}/maps") as source:
            maps = source.read()
        idle_end = os.path.getsize(log)  # not what the ending signal runs
    finally:
        run.close()
    korvex = os.path.realpath(os.path.join(build, "korvex"))
    base, low, high = None, 0, 0
    for entry in maps.splitlines():
        fields = entry.split()
        if len(fields) > 5 and fields[5] == korvex:
            start, end = (int(x, 16) for x in fields[0].split("-"))
            if int(fields[2], 16) == 0:
                base = start
            if "x" in fields[1]:
                low, high = start, end
    if base is None:
        raise RuntimeError("KORVEX's code was not found in its map")
    ran = set()
    with open(log, errors="replace") as trace:
        for line in trace.read(idle_end).splitlines():
            if line.startswith("I "):
                address = int(line[3:].split(",", 1)[0], 16)
                if low <= address < high:
                    ran.add(address - base)
    symbols: dict[int, tuple[int, list[str]]] = {}
    listing = subprocess.run(["nm", "-S", "--defined-only", korvex], capture_output=True, text=True, check=True)
    for entry in listing.stdout.splitlines():
        fields = entry.split()
        if len(fields) == 4 and fields[2] in "tTwW":
            start, size = int(fields[0], 16), int(fields[1], 16)
            symbols.setdefault(start, (size, []))[1].append(fields[3])
    starts = sorted(symbols)
    sections: set[str] = set()
    for address in ran:
        index = bisect.bisect_right(starts, address) - 1
        if index < 0:
            continue
        start = starts[index]
        size, names = symbols[start]
        if address >= start + max(size, 1):
            continue
        for name in names:
            if name.endswith(".cold"):
                sections.add(f".text.unlikely.{name[:-len('.cold')]}")
            else:
                sections.update((f".text.{name}", f".text.startup.{name}"))
    with open(path, "w") as out:
        out.write("/* Written by bench/korvex_bench.py BUILD --hot-text cmake/korvex-hot-text.ld\n"
                  "   (with valgrind): the functions a start and the idle loop run, side by\n"
                  "   side ahead of the rest of the code, so that they share as few of the\n"
                  "   blocks the kernel maps as they can. A function missing here only\n"
                  "   costs memory; write it again after changes to what a start runs. */\n"
                  "SECTIONS\n{\n  .text.hot :\n  {\n")
        # The start-up objects and the C libraries' small static parts have
        # no section a function: taken whole (a few hundred bytes).
        for whole in ("*crt1.o(.text)", "*crti.o(.text)", "*crtbeginS.o(.text)", "*libc_nonshared.a:*(.text .text.*)",
                      "*libgcc.a:*(.text .text.*)"):
            out.write(f"    {whole}\n")
        for name in sorted(sections):
            out.write(f"    *({name})\n")
        out.write("  }\n}\nINSERT BEFORE .text;\n\n"
                  "/* The constant data beside the program's headers, which the loader\n"
                  "   reads at every start, rather than beside the unwinding tables, which\n"
                  "   only an exception reads. */\n"
                  "SECTIONS\n{\n  .rodata.front : { *(.rodata .rodata.* .gnu.linkonce.r.*) }\n}\n"
                  "INSERT AFTER .rela.plt;\n")
    return len(sections)


# --- the table ---------------------------------------------------------------

def median_ms(values: list[float]) -> str:
    if not values:
        return "n/a"
    return f"{statistics.median(values) * 1000:.2f} ms (max {max(values) * 1000:.2f}, n={len(values)})"


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seconds", type=float, default=20.0, help="length of each idle and flood run")
    parser.add_argument("--samples", type=int, default=20)
    parser.add_argument("--no-mgetty", action="store_true")
    parser.add_argument("--hot-text", metavar="SCRIPT",
                        help="write the linker script of the code a start and the idle loop run, and stop")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    if args.hot_text:
        work = tempfile.mkdtemp(prefix="korvex-bench-")
        try:
            print(f"{write_hot_text(build, work, args.hot_text, min(args.seconds, 5.0))} sections", file=sys.stderr)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        return 0
    with_mgetty = not args.no_mgetty and os.access(MGETTY, os.X_OK) and os.geteuid() == 0
    work = tempfile.mkdtemp(prefix="korvex-bench-")
    marker = os.path.join(work, "bbs-marker.sh")
    with open(marker, "w") as out:
        # The BBS's first bytes on the line: for KORVEX through COM1 (the
        # wrapper passes speed and port), for mgetty on its standard output.
        out.write("#!/bin/sh\nif [ -e COM1 ]; then printf 'BBS-UP\\r\\n' > COM1; else printf 'BBS-UP\\r\\n'; fi\n")
    os.chmod(marker, 0o755)
    compile_helpers(work)
    kinds = ["korvex"] + (["mgetty"] if with_mgetty else [])
    rows: list[tuple[str, dict[str, str]]] = []

    def add(name: str, measure) -> None:
        values = {}
        for kind in kinds:
            try:
                values[kind] = measure(kind)
            except Exception as error:  # a figure that cannot be had says why
                values[kind] = f"failed: {error}"
        rows.append((name, values))
        print(f"  {name}: " + ", ".join(f"{k} {v}" for k, v in values.items()), file=sys.stderr, flush=True)

    try:
        with (MgettySetup(work) if with_mgetty else open(os.devnull)):
            memory: dict[str, int] = {}
            terminal_rate: dict[str, float] = {}
            for lines in (1, 16, 64):
                def idle(kind, lines=lines):
                    share, peak, rate = idle_cpu(kind, build, work, lines, args.seconds)
                    if lines == 1:
                        memory[kind] = peak
                        terminal_rate[kind] = rate
                    return f"{share:.4f} % of a core"
                add(f"idle CPU, {lines} line{'s' if lines > 1 else ''}, {args.seconds:.0f} s", idle)
            rows.append(("peak resident memory (idle, one line)",
                         {k: f"{memory.get(k, 0) / 1024:.2f} MB" for k in kinds}))
            add("characters judged a second, noise flood",
                lambda kind: f"{flood_rate(kind, build, work, min(args.seconds, 10.0)):,.0f}")
            rows.append(("RING -> \"Ring Detected!\" on the terminal",
                         {"korvex": median_ms(ring_to_screen(build, work, args.samples)) if pyte else "n/a (no pyte)",
                          **({"mgetty": "-"} if with_mgetty else {})}))
            add("Nth RING -> answer string on the line",
                lambda kind: median_ms(ring_to_answer(kind, build, work, args.samples)))
            add("CONNECT line -> the BBS program's first bytes",
                lambda kind: median_ms(connect_to_bbs(kind, build, work, args.samples)))
            add("start -> first byte of the init string, fresh directory",
                lambda kind: median_ms(startup(kind, build, work, args.samples)))
            add("start -> first byte of the init string, status file and log there",
                lambda kind: median_ms(startup(kind, build, work, args.samples, again=True)))
            rows.append(("  (a trivial program: start -> its first byte on a line)",
                         {"korvex": median_ms(trivial_startup(work, args.samples))}))
            rows.append(("terminal bytes a second while idle",
                         {"korvex": f"{terminal_rate.get('korvex', 0):.1f}",
                          **({"mgetty": "-"} if with_mgetty else {})}))


            # Last, so that its many starts and stops touch no other figure;
            # its row goes under the one-start figure.
            def peaks(kind):
                values = peak_over_starts(kind, build, work, 10, 5.0)
                return (f"{statistics.median(values) / 1024:.2f} MB "
                        f"({min(values) / 1024:.2f} to {max(values) / 1024:.2f})")
            add("peak resident memory, 10 starts idle 5 s each: median (least to most)", peaks)
            one_start = next(i for i, row in enumerate(rows) if row[0].startswith("peak resident memory (idle"))
            rows.insert(one_start + 1, rows.pop())
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print(f"| figure | {' | '.join(kinds)} |")
    print("|---|" + "---|" * len(kinds))
    for name, values in rows:
        print(f"| {name} | " + " | ".join(values.get(k, "-") for k in kinds) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
