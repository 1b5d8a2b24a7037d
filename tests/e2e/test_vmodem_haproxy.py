"""Many machines behind one number: Debian's haproxy in front of three
modems on three loopback addresses, each with two lines answered by a
program of the test's, the modems' agent checks telling haproxy how full
each is. Six callers reach the six lines, two on each machine; the seventh
hears busy; a machine drained with `ctl down all` takes no new caller while
its calls go on; a machine killed is out of the rotation within two check
intervals and callers go to the others.

The modems take the callers' connections as haproxy makes them (no PROXY
protocol in this test), so every caller comes from haproxy's address: the
modems run with no per-address limit and no rate ban."""

import csv
import io
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from test_vmodem_control import ctl
from test_vmodem_kit import TIMEOUT, Caller, LineProgram, VirtualModem

HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"
SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "haproxy", "korvex.cfg")
# The checks' interval (ms): a killed machine is out after two of them.
INTERVAL = 500
LINKS = ("node1/COM1", "node2/COM1")


def free_port(host):
    with socket.socket() as probe:
        probe.bind((host, 0))
        return probe.getsockname()[1]


class Machine:
    """One modem machine: korvex-vmodem on its own loopback address, two
    lines, an agent, a control socket, and the test's programs answering
    both lines on the first ring."""

    def __init__(self, case, name, address):
        self.case = case
        self.name = name
        self.modem = VirtualModem(case, links=LINKS, listen=False,
                                  args=["--listen", f"{address}:0", "--agent", f"{address}:0", "--control",
                                        "ctl.sock", "--per-address", "0", "--rate", "0/60"])
        escaped = address.replace(".", r"\.").encode()
        self.address = address
        self.port = int(self.modem.wait_log(rb"listening on " + escaped + rb":(\d+)").group(1))
        self.agent = int(self.modem.wait_log(rb"agent check on " + escaped + rb":(\d+)").group(1))
        self.modem.wait_log(rb"control socket on ctl\.sock")
        self.modem.socket = self.modem.path("ctl.sock")
        self.lines = {}
        for link in LINKS:
            self.open_line(link)

    def open_line(self, link):
        line = LineProgram(self.case, self.modem.path(link))
        line.command("ATE0S0=1")
        self.lines[link] = line

    def after_call(self, link):
        """The call on `link` ended: its program sees the carrier drop and
        opens the fresh line, as the next KORVEX would."""
        self.lines[link].expect(b"NO CARRIER")
        self.lines[link].expect_end()
        self.open_line(link)

    def connected(self):
        return [line["link"] for line in json.loads(ctl(self.modem, "status", "--json").stdout)["lines"]
                if line["state"] == "connected"]


class Haproxy:
    def __init__(self, case, machines, directory):
        self.front = free_port("127.0.0.1")
        self.stats = os.path.join(directory, "stats.sock")
        servers = "".join(f"    server {m.name} {m.address}:{m.port} check port {m.agent} agent-port {m.agent}\n"
                          for m in machines)
        busy = "".join(f"    server {m.name} {m.address}:{m.port} check port {m.agent}\n" for m in machines)
        config = os.path.join(directory, "haproxy.cfg")
        with open(config, "w") as out:
            out.write(f"""global
    stats socket {self.stats} mode 600 level admin
    maxconn 256
defaults
    mode tcp
    timeout connect 2s
    timeout client 5m
    timeout server 5m
    timeout queue 2s
frontend bbs
    bind 127.0.0.1:{self.front}
    use_backend busy if {{ nbsrv(modems) eq 0 }}
    default_backend modems
backend modems
    balance leastconn
    default-server inter {INTERVAL} fall 2 rise 1 agent-check agent-inter {INTERVAL}
{servers}backend busy
    balance first
    default-server inter {INTERVAL} fall 2 rise 1
{busy}""")
        self.process = subprocess.Popen([HAPROXY, "-db", "-f", config], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        case.addCleanup(self.stop)

    def states(self):
        """Each server of the modems' backend and its state as haproxy sees it."""
        try:
            with socket.socket(socket.AF_UNIX) as stats:
                stats.settimeout(TIMEOUT)
                stats.connect(self.stats)
                stats.sendall(b"show stat\n")
                text = b""
                while chunk := stats.recv(65536):
                    text += chunk
        except OSError:
            return {}
        rows = csv.DictReader(io.StringIO(text.decode().lstrip("# ")))
        return {row["svname"]: row["status"] for row in rows
                if row["pxname"] == "modems" and row["svname"] not in ("FRONTEND", "BACKEND")}

    def wait_states(self, wanted, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            states = self.states()
            # "DRAIN (agent)" is a DRAIN: the words after the state say why.
            if all(states.get(name, "").split(" ")[0] == state for name, state in wanted.items()):
                return time.monotonic()
            if time.monotonic() > deadline:
                raise AssertionError(f"haproxy never saw {wanted}; it sees {states}")
            time.sleep(0.02)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=TIMEOUT)


@unittest.skipUnless(os.access(HAPROXY, os.X_OK), "haproxy is not installed (scripts/packages)")
class ManyMachines(unittest.TestCase):

    def setUp(self):
        directory = tempfile.mkdtemp(prefix="vmodem-haproxy-")
        self.addCleanup(shutil.rmtree, directory, True)
        self.machines = [Machine(self, name, address)
                         for name, address in (("a", "127.0.0.2"), ("b", "127.0.0.3"), ("c", "127.0.0.4"))]
        self.haproxy = Haproxy(self, self.machines, directory)
        self.haproxy.wait_states({"a": "UP", "b": "UP", "c": "UP"})

    def wait_answer(self):
        """The machine and line a caller reached: the one whose program saw CONNECT."""
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            for machine in self.machines:
                for link, line in machine.lines.items():
                    if line.fd >= 0 and not line.ended:
                        line._read_once(0.01)
                    if b"CONNECT" in line.buffer:
                        line.expect(b"CONNECT 33600\r\n")
                        return machine, link
        raise AssertionError("no line answered the caller")

    def call(self):
        caller = Caller(self, self.haproxy.front)
        machine, link = self.wait_answer()
        return caller, machine, link

    def test_callers_spread_over_the_machines_busy_when_full_drain_and_a_machine_lost(self):
        a, b, c = self.machines
        calls = [self.call() for _ in range(6)]
        placed = sorted((machine.name, link) for _, machine, link in calls)
        self.assertEqual(placed, sorted((m.name, link) for m in self.machines for link in LINKS))
        for machine in self.machines:
            self.assertEqual(sorted(machine.connected()), sorted(LINKS))

        # Every machine full: the agents drain them all, and the seventh hears busy.
        self.haproxy.wait_states({"a": "DRAIN", "b": "DRAIN", "c": "DRAIN"})
        seventh = Caller(self, self.haproxy.front)
        seventh.expect(b"All lines are busy. Please call again later.")
        seventh.expect_end()

        # One caller leaves each of a and b; b is drained by its sysop, so
        # the next caller goes to a while b's other call goes on.
        def leave(machine):
            index = next(i for i, (_, m, _) in enumerate(calls) if m is machine)
            caller, _, link = calls.pop(index)
            caller.close()
            machine.after_call(link)
        leave(a)
        leave(b)
        ctl(b.modem, "down", "all")
        self.haproxy.wait_states({"a": "UP", "b": "DRAIN", "c": "DRAIN"})
        caller, machine, link = self.call()
        self.assertIs(machine, a)
        calls.append((caller, machine, link))
        kept, _, kept_link = next(call for call in calls if call[1] is b)
        b.lines[kept_link].write(b"b's call goes on")
        kept.expect(b"b's call goes on")

        # Machine c dies: out of the rotation within two check intervals, its
        # callers cut off; the next caller goes to a line freed on a.
        killed = time.monotonic()
        c.modem.process.send_signal(signal.SIGKILL)
        out = self.haproxy.wait_states({"c": "DOWN"})
        self.assertLess(out - killed, 2 * INTERVAL / 1000 + 2.0)
        for caller, machine, _ in calls:
            if machine is c:
                caller.expect_end()
        calls = [call for call in calls if call[1] is not c]
        leave(a)
        self.haproxy.wait_states({"a": "UP", "c": "DOWN"})
        caller, machine, link = self.call()
        self.assertIs(machine, a)


class Sample(unittest.TestCase):

    @unittest.skipUnless(os.access(HAPROXY, os.X_OK), "haproxy is not installed (scripts/packages)")
    def test_the_sample_configuration_is_valid_for_haproxy(self):
        checked = subprocess.run([HAPROXY, "-c", "-f", SAMPLE], capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)


if __name__ == "__main__":
    unittest.main()
