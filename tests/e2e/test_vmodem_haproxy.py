"""Many machines behind one number: Debian's haproxy, configured as
examples/haproxy/korvex.cfg is, in front of three modems on three loopback
addresses, run as the sample's head says, each with two lines and a KORVEX
node on each line (its wrapper loop and the stand-in BBS). haproxy names
each caller in a PROXY v2 header and the modems take that header from
haproxy's address only, so every caller, each on a loopback address of its
own, is itself at the node it reaches: in the caller file, the modem's log
and the modem's guard (left at its defaults here).

Seven callers: six reach six nodes, two on each machine, each its BBS; the
seventh hears busy. A machine drained with `ctl down all` takes no new
caller while its calls go on; a machine killed is out of the rotation within
two check intervals and callers go to the others."""

import csv
import io
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from harness import KorvexTestCase, require_binary
from test_vmodem_control import ctl
from test_vmodem_kit import TIMEOUT, ByteStream, Caller, VirtualModem
from test_wrapper_kit import NODE_CONFIG, Node

HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"
SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "haproxy", "korvex.cfg")
# The checks' interval (ms): a killed machine is out after two of them.
INTERVAL = 500
# haproxy reaches the modems on 127.0.0.2-4 from 127.0.0.1, the loopback's
# own source address; the callers come from 127.0.1.N.
HAPROXY_SOURCE = "127.0.0.1"
MACHINES = (("modem-a", "127.0.0.2"), ("modem-b", "127.0.0.3"), ("modem-c", "127.0.0.4"))
BBS_PROMPT = b"Type something and press Enter: "
BUSY = b"All lines are busy. Please call again later."


def free_port(host):
    with socket.socket() as probe:
        probe.bind((host, 0))
        return probe.getsockname()[1]


def modem_options_from_sample(address):
    """The options of the modem command in the sample's head, each value
    made this test's: the machine's loopback address with ports picked by
    the modem, haproxy's source address, a control socket in the modem's
    directory. An option this test does not know fails it."""
    with open(SAMPLE) as sample:
        head = " ".join(line[1:].strip().rstrip("\\") for line in sample if line.startswith("#"))
    words = head[head.index("korvex-vmodem --"):].split()[1:]
    words = words[:next(i for i, word in enumerate(words) if not word.startswith("--") and "COM" in word)]
    ours = {"--listen": f"{address}:0", "--agent": f"{address}:0",
            "--proxy-from": f"{HAPROXY_SOURCE}/32", "--control": "ctl.sock"}
    options = []
    words = iter(words)
    for option in words:
        if option not in ours:
            raise AssertionError(f"the sample's modem command has {option}, unknown to this test")
        next(words)  # the sample's value, for the sample's machines
        options += [option, ours[option]]
    return options


def config_from_sample(front, stats, machines):
    """examples/haproxy/korvex.cfg for this test: its front port on
    loopback, the test's machines for its three servers, the checks every
    INTERVAL ms, and a stats socket to read haproxy's view from. Anything
    else is the sample's own, so a sample that stops working fails here."""
    with open(SAMPLE) as sample:
        text = sample.read()

    def swap(pattern, replacement, times):
        nonlocal text
        text, found = re.subn(pattern, replacement, text, flags=re.MULTILINE)
        if found != times:
            raise AssertionError(f"{found} times {pattern!r} in {SAMPLE}, not {times}")

    swap(r"^global$", f"global\n    stats socket {stats} mode 600 level admin", 1)
    swap(r"^(\s+bind )\S+$", rf"\g<1>127.0.0.1:{front}", 1)
    swap(r" (inter|agent-inter) \S+", rf" \1 {INTERVAL}", 3)
    for machine in machines:
        # Each machine's agent on a port of its own: the server's own
        # settings before the default-server's.
        swap(rf"^(\s+server {machine.name}) \S+$",
             rf"\1 {machine.address}:{machine.port} port {machine.agent} agent-port {machine.agent}", 2)
    return text


class CallerFrom(Caller):
    """A telnet caller (as test_vmodem_kit's) from a loopback address of its
    own, to haproxy's front port."""

    def __init__(self, case, port, address):
        ByteStream.__init__(self)
        self.telnet = True
        self.binary = True
        self.address = address
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT, source_address=(address, 0))
        self.port = self.sock.getsockname()[1]
        self.sock.setblocking(False)
        self.negotiation = []
        self._pending = b""
        case.addCleanup(self.close)


class Machine:
    """One modem machine: korvex-vmodem run as the sample's head says, on
    its own loopback address (an agent, a control socket and the PROXY
    protocol from haproxy), and two KORVEX nodes, one on each of its lines,
    answering on the first ring."""

    def __init__(self, case, name, address):
        self.name = name
        self.address = address
        self.nodes = [Node(case) for _ in range(2)]
        for node in self.nodes:
            node.write_config(dict(NODE_CONFIG, RC="1"))
        self.modem = VirtualModem(case, links=[node.path("COM1") for node in self.nodes], listen=False,
                                  args=modem_options_from_sample(address))
        escaped = re.escape(address).encode()
        self.port = int(self.modem.wait_log(rb"listening on " + escaped + rb":(\d+)").group(1))
        self.agent = int(self.modem.wait_log(rb"agent check on " + escaped + rb":(\d+)").group(1))
        self.modem.wait_log(rb"control socket on ctl\.sock")
        self.modem.socket = self.modem.path("ctl.sock")
        for node in self.nodes:
            self.modem.wait_log(rb"line " + re.escape(node.path("COM1")).encode() + rb" on ")
            node.device = os.path.realpath(node.path("COM1"))
            node.start(modem=False)

    def connected(self):
        return sorted(line["link"] for line in json.loads(ctl(self.modem, "status", "--json").stdout)["lines"]
                      if line["state"] == "connected")


class Haproxy:
    def __init__(self, case, machines, directory):
        self.front = free_port("127.0.0.1")
        self.stats = os.path.join(directory, "stats.sock")
        config = os.path.join(directory, "haproxy.cfg")
        with open(config, "w") as out:
            out.write(config_from_sample(self.front, self.stats, machines))
        self.output = open(os.path.join(directory, "haproxy.out"), "w+b")
        case.addCleanup(self.output.close)
        self.process = subprocess.Popen([HAPROXY, "-db", "-f", config], stdin=subprocess.DEVNULL,
                                        stdout=self.output, stderr=subprocess.STDOUT)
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
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.output.flush()
                with open(self.output.name, "rb") as said:
                    output = said.read().decode(errors="replace")[-3000:]
                raise AssertionError(f"haproxy never saw {wanted}; it sees {states}\n{output}")
            time.sleep(0.02)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=TIMEOUT)


def caller_file(node):
    """The caller file beside the node's link while a call is up, as a dict."""
    try:
        with open(node.path("COM1.caller")) as text:
            return dict(line.rstrip("\n").split("=", 1) for line in text if "=" in line)
    except FileNotFoundError:
        return {}


@unittest.skipUnless(os.access(HAPROXY, os.X_OK), "haproxy is not installed (scripts/packages)")
class ManyMachines(KorvexTestCase):

    def setUp(self):
        require_binary(self)
        directory = tempfile.mkdtemp(prefix="vmodem-haproxy-")
        self.addCleanup(shutil.rmtree, directory, True)
        self.machines = [Machine(self, name, address) for name, address in MACHINES]
        for machine in self.machines:
            for node in machine.nodes:
                node.wait_main_screen()
        self.haproxy = Haproxy(self, self.machines, directory)
        self.haproxy.wait_states({name: "UP" for name, _ in MACHINES})
        self.callers = 0

    def dial(self):
        """A caller from the next address of its own, still dialling."""
        self.callers += 1
        return CallerFrom(self, self.haproxy.front, f"127.0.1.{self.callers}")

    def reached(self, caller):
        """The machine and node the caller reached, seeing that node's BBS:
        the node whose caller file names the caller's own address."""
        try:
            caller.expect(BBS_PROMPT)
        except AssertionError as error:
            logs = "".join(f"\n--- {machine.name} ---\n{machine.modem.log[-1500:]}" for machine in self.machines)
            raise AssertionError(f"{caller.address}: {error}{logs}") from None
        deadline = time.monotonic() + TIMEOUT
        while True:
            found = [(machine, node) for machine in self.machines for node in machine.nodes
                     if caller_file(node).get("ADDRESS") == caller.address]
            if found:
                self.assertEqual(len(found), 1, f"{caller.address} on more than one node")
                machine, node = found[0]
                self.assertEqual((caller_file(node).get("PORT"), caller_file(node).get("PROTOCOL")),
                                 (str(caller.port), "telnet"))
                return machine, node
            if time.monotonic() > deadline:
                self.fail(f"no node has a caller file for {caller.address}")
            time.sleep(0.02)

    def call(self):
        caller = self.dial()
        machine, node = self.reached(caller)
        return caller, machine, node

    def leave(self, calls, machine):
        """A caller on `machine` types its name and Enter: its BBS says
        goodbye and hangs up, and the node takes the line back."""
        index = next(i for i, (_, m, _) in enumerate(calls) if m is machine)
        caller, _, node = calls.pop(index)
        name = caller.address.replace(".", "-")
        caller.send(name.encode() + b"\r")
        caller.expect(b"Goodbye!")
        # Hung up: the caller's end closes too, as a terminal program's does
        # (haproxy holds a half-closed session, and its server's slot).
        caller.expect_end()
        caller.close()
        # The modem's own record of the call names the caller, not haproxy.
        link = re.escape(node.path("COM1")).encode()
        address = re.escape(caller.address).encode()
        machine.modem.wait_log(rb"call on %s from %s port %d: answered on ring 1" % (link, address, caller.port))
        typed = f"typed '{name}', ended by Enter"
        node.wait_until(lambda: any(typed in entry for entry in node.record("demo-bbs.log")),
                        "the BBS's record of the call")
        node.wait_until(lambda: "Waiting for Caller..." in node._text(9), "KORVEX back after the call")
        return node

    def test_callers_spread_over_the_machines_busy_when_full_drain_and_a_machine_lost(self):
        a, b, c = self.machines
        # Six callers at once: fewest calls first puts two on each machine.
        dialled = [self.dial() for _ in range(6)]
        calls = [(caller, *self.reached(caller)) for caller in dialled]
        reached = [node for _, _, node in calls]
        self.assertEqual(len({id(node) for node in reached}), 6, "two callers on one node")
        for machine in self.machines:
            self.assertEqual(sum(1 for _, m, _ in calls if m is machine), 2, f"not two calls on {machine.name}")
            self.assertEqual(machine.connected(), sorted(node.path("COM1") for node in machine.nodes))

        # Every machine full: the agents drain them all, and the seventh
        # hears busy from a modem that knows who called.
        self.haproxy.wait_states({"modem-a": "DRAIN", "modem-b": "DRAIN", "modem-c": "DRAIN"})
        seventh = self.dial()
        seventh.expect(BUSY)
        seventh.expect_end()
        seventh.close()
        busy = rf"busy: {re.escape(seventh.address)} port {seventh.port}:"
        deadline = time.monotonic() + TIMEOUT
        while not any(re.search(busy, machine.modem.log) for machine in self.machines):
            if time.monotonic() > deadline:
                self.fail(f"no modem logged {seventh.address} as busy")
            time.sleep(0.02)

        # One caller leaves each of a and b; b is drained by its sysop, so
        # the next caller goes to a's free node while b's other call goes on.
        freed = self.leave(calls, a)
        self.leave(calls, b)
        ctl(b.modem, "down", "all")
        self.haproxy.wait_states({"modem-a": "UP", "modem-b": "DRAIN", "modem-c": "DRAIN"})
        caller, machine, node = self.call()
        self.assertIs(machine, a)
        self.assertIs(node, freed)
        calls.append((caller, machine, node))
        kept = next(call for call in calls if call[1] is b)[0]
        kept.send(b"still here")
        kept.expect(b"still here")

        # Machine c dies: out of the rotation within two check intervals, its
        # callers cut off; the next caller goes to a node freed on a.
        killed = time.monotonic()
        c.modem.process.send_signal(signal.SIGKILL)
        out = self.haproxy.wait_states({"modem-c": "DOWN"})
        self.assertLess(out - killed, 2 * INTERVAL / 1000 + 2.0)
        for caller, machine, _ in calls:
            if machine is c:
                caller.expect_end()
                caller.close()
        calls = [call for call in calls if call[1] is not c]
        freed = self.leave(calls, a)
        self.haproxy.wait_states({"modem-a": "UP", "modem-c": "DOWN"})
        caller, machine, node = self.call()
        self.assertIs(machine, a)
        self.assertIs(node, freed)


class Sample(unittest.TestCase):

    @unittest.skipUnless(os.access(HAPROXY, os.X_OK), "haproxy is not installed (scripts/packages)")
    def test_the_sample_configuration_is_valid_for_haproxy(self):
        checked = subprocess.run([HAPROXY, "-c", "-f", SAMPLE], capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)


if __name__ == "__main__":
    unittest.main()
