"""A DOS BBS in DOSBox behind KORVEX: Debian's DOSBox, headless on SDL's
dummy drivers, runs small DOS programs of tests/dos (assembled here with
nasm) on a serial port whose null-modem line reaches the virtual modem's
emulator face. Through the whole chain: a telnet caller, the modem, KORVEX
answering on ring 2, korvex-loop starting examples/dosbox/dosbox-bbs, the
DOS program, and back to KORVEX."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

from emulator_kit import emulator_port
from harness import TIMEOUT, require_binary
from test_vmodem_kit import Caller, VirtualModem
from test_wrapper_kit import EXAMPLES, NODE_CONFIG, Node, free_port, processes_in

HERE = os.path.dirname(os.path.abspath(__file__))
DOS_SOURCES = os.path.join(HERE, "..", "dos")
DOSBOX_EXAMPLE = os.path.join(EXAMPLES, "dosbox")
# DOSBox starts, the DOS program runs and the line is slow: generous.
DOS_TIMEOUT = 60.0


def require_dosbox(case: unittest.TestCase) -> None:
    for program in ("dosbox", "nasm"):
        if not shutil.which(program):
            case.fail(f"no {program}: install dosbox and nasm (scripts/packages)")


def assemble(name: str, directory: str) -> str:
    """tests/dos/NAME.asm to NAME.COM (upper case, as DOS names it) there."""
    target = os.path.join(directory, name.upper() + ".COM")
    subprocess.run(["nasm", "-f", "bin", "-i", DOS_SOURCES + "/", "-o", target,
                    os.path.join(DOS_SOURCES, name + ".asm")], check=True, timeout=TIMEOUT)
    return target


def dosbox_conf(port: int) -> str:
    """examples/dosbox/dosbox.conf with the node's emulator port."""
    with open(os.path.join(DOSBOX_EXAMPLE, "dosbox.conf")) as sample:
        text = sample.read()
    return text.replace("port:2601", f"port:{port}")


def fletcher(data: bytes) -> tuple[int, int]:
    """The sums tests/dos/slowread.asm reports."""
    first = second = 0
    for byte in data:
        first = (first + byte) & 0xFFFF
        second = (second + first) & 0xFFFF
    return first, second


class DosNode(Node):
    """A node whose BBS is a DOS program in DOSBox: BB=./dosbox-bbs 1, the
    node's dosbox.conf on the modem's emulator face, BBS.BAT running one
    of the test programs."""

    def __init__(self, case: unittest.TestCase, program: str, batch: str, speed: str = "33600"):
        self.emulator = free_port()
        super().__init__(case, listen=True, settings="RETRY_DELAY=1\n")
        self.modem_args = ("--speed", speed, "--emulator", f"{self.path('COM1')}=127.0.0.1:{self.emulator}")
        self.write_config(dict(NODE_CONFIG, BB="./dosbox-bbs 1"))
        shutil.copy(os.path.join(DOSBOX_EXAMPLE, "dosbox-bbs"), self.directory)
        self.write_file("dosbox.conf", dosbox_conf(self.emulator))
        self.write_file("BBS.BAT", batch.replace("\n", "\r\n"))
        assemble(program, self.directory)

    def dump(self) -> str:
        log = self.read_file("dosbox.log").decode(errors="replace") if self.has_file("dosbox.log") else ""
        return super().dump() + f"\n--- dosbox.log ---\n{log[-2000:]}"

    def wait_korvex_back(self, counter: str = "1") -> None:
        self.wait_until(lambda: "Waiting for Caller..." in self._text(9)
                        and self._text(12, 29, 3).strip() == counter,
                        f"KORVEX back, BBS counter {counter}", timeout=DOS_TIMEOUT)

    def finish(self) -> None:
        self.case.assertEqual(self.terminate_korvex(), 0, self.dump())
        self.case.assertEqual(processes_in(self.directory), [], "processes left in the node")


class DosBbsBehindKorvex(unittest.TestCase):

    def setUp(self):
        require_binary(self)
        require_dosbox(self)

    def call(self, node: DosNode) -> Caller:
        node.start()
        node.wait_main_screen()
        caller = Caller(self, node.address[1])
        return caller

    def test_caller_is_greeted_with_the_speed_echoed_and_hung_up_by_dtr(self):
        node = DosNode(self, "echobbs", "@ECHO OFF\nECHOBBS.COM %1 %2\n")
        caller = self.call(node)
        # Keys typed while KORVEX hands the call to DOSBox wait for it.
        node.wait_until(lambda: node.has_file("KORVEX.LOG") and b"Incoming BBS Call!"
                        in node.read_file("KORVEX.LOG"), "the call in the log", timeout=TIMEOUT)
        caller.send(b"early")
        caller.expect(b"You are connected at 33600 bps.", timeout=DOS_TIMEOUT)
        caller.expect(b"Type something and press Enter: early", timeout=DOS_TIMEOUT)
        caller.send(b" and late\r")
        caller.expect(b"You typed: early and late\r\nGoodbye!\r\n", timeout=DOS_TIMEOUT)
        # The DOS program dropped DTR: the modem ends the connection.
        caller.expect_end(timeout=DOS_TIMEOUT)
        node.wait_korvex_back()
        self.assertRegex(node.modem_text(), r"answered on ring 2, .*\(hung up: ")
        self.assertIn("BBS call: running ./dosbox-bbs 1 33600 -p1", node.loop_errors())
        node.finish()

    def test_caller_leaving_is_a_carrier_drop_the_dos_program_sees(self):
        batch = ("@ECHO OFF\nWAITDROP.COM\nIF ERRORLEVEL 43 GOTO OTHER\nIF ERRORLEVEL 42 GOTO DROPPED\n"
                 ":OTHER\nECHO other>RESULT.TXT\nGOTO END\n:DROPPED\nECHO dropped 42>RESULT.TXT\n:END\n")
        node = DosNode(self, "waitdrop", batch)
        caller = self.call(node)
        caller.expect(b"Waiting for you to leave.", timeout=DOS_TIMEOUT)
        caller.close()
        node.wait_until(lambda: node.has_file("RESULT.TXT"), "the DOS program's errorlevel",
                        timeout=DOS_TIMEOUT)
        self.assertEqual(node.read_file("RESULT.TXT").strip(), b"dropped 42")
        node.wait_korvex_back()
        self.assertIn("(the caller left)", node.modem_text())
        node.finish()

    def test_a_burst_into_a_slow_reader_arrives_whole(self):
        node = DosNode(self, "slowread", "@ECHO OFF\nSLOWREAD.COM\n", speed="115200")
        caller = self.call(node)
        caller.expect(b"Send the burst.", timeout=DOS_TIMEOUT)
        burst = bytes((n * 7 + n // 256) & 0xFF for n in range(65536))
        caller.send(burst)
        first, second = fletcher(burst)
        caller.expect(b"Got 64 KiB, sums %04X %04X, overruns 0000" % (first, second), timeout=DOS_TIMEOUT)
        caller.expect_end(timeout=DOS_TIMEOUT)
        node.wait_korvex_back()
        node.finish()


class DosboxBbsCommand(unittest.TestCase):
    """examples/dosbox/dosbox-bbs with a stand-in for DOSBox that notes how
    it was started."""

    def run_command(self, *words: str, conf: bool = True) -> tuple[subprocess.CompletedProcess, str]:
        directory = tempfile.mkdtemp(prefix="dosbox-bbs-")
        self.addCleanup(shutil.rmtree, directory, True)
        stand_in = os.path.join(directory, "stand-in")
        with open(stand_in, "w") as script:
            script.write('#!/bin/sh\nprintf "%s|" "$SDL_VIDEODRIVER" "$@" > started\n')
        os.chmod(stand_in, 0o755)
        if conf:
            with open(os.path.join(directory, "dosbox.conf"), "w") as settings:
                settings.write(dosbox_conf(2601))
        environment = {"PATH": os.environ["PATH"], "DOSBOX": stand_in}
        ended = subprocess.run([os.path.join(DOSBOX_EXAMPLE, "dosbox-bbs"), *words], cwd=directory,
                               env=environment, capture_output=True, text=True, timeout=TIMEOUT)
        started = os.path.join(directory, "started")
        return ended, open(started).read() if os.path.exists(started) else ""

    def test_dosbox_runs_bbs_bat_with_speed_node_and_port_then_exits_headless(self):
        ended, started = self.run_command("2", "33600", "-p1")
        self.assertEqual(ended.returncode, 0, ended.stderr)
        self.assertEqual(started, "dummy|-conf|dosbox.conf|-c|CALL BBS.BAT 33600 2 1|-c|EXIT|")

    def test_anything_but_numbers_is_refused_before_dos_sees_it(self):
        for words in (("1", "2400&DEL *.*", "-p1"), ("x", "2400", "-p1"), ("1", "2400"), ("1", "", "-p1")):
            with self.subTest(words):
                ended, started = self.run_command(*words)
                self.assertEqual(ended.returncode, 2)
                self.assertEqual(started, "")

    def test_a_node_without_dosbox_conf_is_told_so(self):
        ended, started = self.run_command("1", "2400", "-p1", conf=False)
        self.assertEqual(ended.returncode, 1)
        self.assertIn("no dosbox.conf", ended.stderr)
        self.assertEqual(started, "")


class DosProgramAnsweringItself(unittest.TestCase):

    def setUp(self):
        require_dosbox(self)

    def test_a_dos_program_answers_the_ring_with_ata(self):
        modem = VirtualModem(self, args=("--emulator", "COM1=127.0.0.1:0"))
        directory = tempfile.mkdtemp(prefix="dosbox-e2e-")
        self.addCleanup(shutil.rmtree, directory, True)
        assemble("answer", directory)
        with open(os.path.join(directory, "dosbox.conf"), "w") as conf:
            conf.write(dosbox_conf(emulator_port(modem)))
        environment = dict(os.environ, HOME=directory, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
        dosbox = subprocess.Popen(["dosbox", "-conf", "dosbox.conf", "-c", "ANSWER.COM", "-c", "EXIT"],
                                  cwd=directory, env=environment, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: dosbox.poll() is None and (dosbox.kill(), dosbox.wait()))
        modem.wait_log(rb"emulator on COM1 connected from", timeout=DOS_TIMEOUT)
        time.sleep(1)  # the program resets the modem before the caller rings
        caller = Caller(self, modem.port)
        caller.expect(b"Answered by the DOS program itself.\r\n", timeout=DOS_TIMEOUT)
        # The CONNECT line was the modem's, not the caller's Enter.
        self.assertEqual(caller.quiet_for(1.0), b"")
        caller.send(b"\r")
        caller.expect(b"Bye.\r\n", timeout=DOS_TIMEOUT)
        caller.expect_end(timeout=DOS_TIMEOUT)
        self.assertEqual(dosbox.wait(timeout=DOS_TIMEOUT), 0)
        modem.wait_log(rb"answered on ring 1, .*\(hung up: ")


if __name__ == "__main__":
    unittest.main()
