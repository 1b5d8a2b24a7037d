"""The virtual modem when things go wrong around it: out of descriptors under
a flood of silent connections it keeps its call and its lines, does not
spin, refuses newcomers and hangs the line up once a descriptor is free; a
modem killed leaves no link behind that another terminal's pty could answer;
the lines' group and mode for nodes run by another user."""

import grp
import os
import shutil
import select
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from test_vmodem_kit import TIMEOUT, Caller, LineProgram, VirtualModem, answered_call, vmodem_binary


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def challenged_call(case, modem, link="COM1"):
    line = LineProgram(case, modem.path(link))
    line.command("ATE0")
    caller = Caller(case, modem.port)
    caller.expect(b"Press Esc twice to connect.")
    caller.send(b"\x1b\x1b")
    line.expect(b"RING")
    line.write(b"ATA\r")
    line.expect_regex(rb"CONNECT \d+\r\n")
    return line, caller


class OutOfDescriptors(unittest.TestCase):

    def test_a_flood_under_a_low_limit_keeps_the_modem_and_its_call(self):
        # The challenge holds each silent connection for 20 s: a flood of them
        # uses the descriptors up.
        modem = VirtualModem(self, args=["--challenge", "--per-address", "0", "--rate", "0/60"], open_files=32)
        line, caller = challenged_call(self, modem)
        flood = []
        for _ in range(40):
            try:
                flood.append(socket.create_connection(("127.0.0.1", modem.port), timeout=TIMEOUT))
            except OSError:
                break
        for connection in flood:
            self.addCleanup(connection.close)
        modem.wait_log(rb"out of descriptors")

        # Resting, not spinning: a spin would use about a second of CPU a second.
        before = cpu_seconds(modem.process.pid)
        time.sleep(2)
        self.assertLess(cpu_seconds(modem.process.pid) - before, 0.5)

        # The call goes on, both ways.
        caller.send(b"still here")
        line.expect(b"still here")
        line.write(b"so am I")
        caller.expect(b"so am I")

        # Its end needs a fresh pty, which cannot be had yet: the modem stays.
        caller.close()
        line.expect(b"NO CARRIER")
        modem.wait_log(rb"line COM1 cannot hang up yet")
        self.assertIsNone(modem.process.poll())

        # Descriptors free again: the line hangs up and takes the next call.
        for connection in flood:
            connection.close()
        line.expect_end()
        _, again = challenged_call(self, modem)
        again.send(b"hello")
        self.assertIsNone(modem.process.poll())


if __name__ == "__main__":
    unittest.main()


class ModemGone(unittest.TestCase):

    def test_a_killed_modem_leaves_no_link_to_a_pty_another_terminal_gets(self):
        modem = VirtualModem(self)
        line = LineProgram(self, modem.path("COM1"))
        line.command("ATE0")
        target = os.readlink(modem.path("COM1"))
        modem.process.send_signal(signal.SIGKILL)
        modem.process.wait()
        deadline = time.monotonic() + TIMEOUT
        while os.path.lexists(modem.path("COM1")) and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertFalse(os.path.lexists(modem.path("COM1")), "the link outlived its modem")
        line.close()
        # Terminals opened since get the pty numbers back; none is reached by COM1.
        opened = []
        try:
            for _ in range(64):
                master, slave = os.openpty()
                opened += [master, slave]
                if os.ttyname(slave) == target:
                    break
            else:
                self.skipTest(f"{target} did not come round")
            self.assertFalse(os.path.lexists(modem.path("COM1")))
        finally:
            for fd in opened:
                os.close(fd)

    def test_a_modem_stopped_removes_its_link_and_one_started_again_makes_it(self):
        directory = tempfile.mkdtemp(prefix="vmodem-e2e-")
        self.addCleanup(shutil.rmtree, directory, True)
        modem = VirtualModem(self, directory=directory)
        modem.stop()
        self.assertFalse(os.path.lexists(os.path.join(directory, "COM1")))
        again = VirtualModem(self, directory=directory)
        line, caller = answered_call(self, again)
        caller.send(b"after the restart")
        line.expect(b"after the restart")


class LineAccess(unittest.TestCase):

    def test_the_lines_pty_gets_the_group_and_mode_asked_for(self):
        group = grp.getgrnam("dialout") if "dialout" in [g.gr_name for g in grp.getgrall()] else grp.getgrgid(0)
        modem = VirtualModem(self, links=("COM1", "COM2"),
                             args=["--line-group", group.gr_name, "--line-mode", "0660"])
        for link in ("COM1", "COM2"):
            info = os.stat(modem.path(link))
            self.assertEqual(info.st_gid, group.gr_gid, link)
            self.assertEqual(stat.S_IMODE(info.st_mode), 0o660, link)
        # A fresh pty after a hang-up keeps them.
        line, caller = answered_call(self, modem)
        before = os.readlink(modem.path("COM1"))
        caller.close()
        line.expect(b"NO CARRIER")
        line.expect_end()
        deadline = time.monotonic() + TIMEOUT
        while os.readlink(modem.path("COM1")) == before and time.monotonic() < deadline:
            time.sleep(0.02)
        info = os.stat(modem.path("COM1"))
        self.assertEqual((info.st_gid, stat.S_IMODE(info.st_mode)), (group.gr_gid, 0o660))

    def test_a_bad_group_or_mode_is_a_clear_error(self):
        for args, text in ((["--line-group", "no-such-group-here"], b"no such group"),
                           (["--line-mode", "0999"], b"bad --line-mode"),
                           (["--line-mode", "01777"], b"bad --line-mode")):
            with self.subTest(args=args):
                ended = subprocess.run([vmodem_binary(), "--listen", "127.0.0.1:0", *args, "COM9"],
                                       capture_output=True, timeout=TIMEOUT, cwd=tempfile.gettempdir())
                self.assertEqual(ended.returncode, 2)
                self.assertIn(text, ended.stderr)


class EchoingProgram(unittest.TestCase):

    def test_a_program_echoing_the_modems_echo_costs_next_to_nothing(self):
        modem = VirtualModem(self)
        fd = os.open(modem.path("COM1"), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.addCleanup(os.close, fd)
        stop = threading.Event()

        def echo():
            # Everything the modem says goes back to it, as a program that
            # echoes its input does.
            while not stop.is_set():
                ready, _, _ = select.select([fd], [], [], 0.1)
                if not ready:
                    continue
                try:
                    data = os.read(fd, 65536)
                    os.write(fd, data)
                except (BlockingIOError, OSError):
                    pass

        thread = threading.Thread(target=echo, daemon=True)
        thread.start()
        self.addCleanup(thread.join)
        self.addCleanup(stop.set)
        os.write(fd, b"AT\r")
        time.sleep(0.5)
        before = cpu_seconds(modem.process.pid)
        time.sleep(2)
        # A loop at full speed would take about two seconds of the modem's CPU.
        self.assertLess(cpu_seconds(modem.process.pid) - before, 0.3)
        stop.set()
        # The line still answers commands afterwards.
        thread.join()
        line = LineProgram(self, modem.path("COM1"))
        line.write(b"\r")
        line.quiet_for(0.5)
        line.command("ATE0")
        self.assertIn(b"OK", line.command("AT"))
