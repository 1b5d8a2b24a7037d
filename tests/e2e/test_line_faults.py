"""build/korvex when the line, its lock or the terminal misbehave: what a
burst leaves for the BBS, a line that goes away, planted lock files,
signals that end the program, a terminal that vanishes or shrinks, and the
line on standard error that says why a start failed."""

import os
import signal
import time
import unittest

from harness import (CR_LF, DEFAULT_CONFIG, MAIN_STATUS_ROW, RING_TEXT, KorvexTestCase, lock_file_for,
                     split_lines, write_lock)

INIT = b"ATZ" + CR_LF
ANSWER = b"ATA" + CR_LF
STARTUP_FAILED = "korvex: start-up failed: "


def read_waiting(fd: int, quiet: float = 0.2) -> bytes:
    """Whatever waits on a descriptor, until it stays quiet for a while."""
    got = bytearray()
    os.set_blocking(fd, False)
    deadline = time.monotonic() + quiet
    while time.monotonic() < deadline:
        try:
            chunk = os.read(fd, 4096)
        except (BlockingIOError, OSError):
            chunk = b""
        if chunk:
            got.extend(chunk)
            deadline = time.monotonic() + quiet
        else:
            time.sleep(0.01)
    return bytes(got)


def close_far_end(pump, fd: int) -> None:
    """Closes a pty master for good (the far end goes away) while the
    harness keeps a descriptor of that number: an empty pipe takes its place."""
    pump.stop()
    read_end, write_end = os.pipe()
    os.dup2(read_end, fd)  # closes the master: its last descriptor
    os.close(read_end)
    os.close(write_end)


def processor_ticks(pid: int) -> int:
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


class WhatFollowsTheConnectLine(KorvexTestCase):

    def test_bytes_after_the_connect_line_stay_on_the_line_for_the_bbs(self):
        session = self.start_at_main_screen()
        session.wait_modem(INIT)
        session.modem.send(b"RING\r\n")
        session.wait_text(MAIN_STATUS_ROW, 27, RING_TEXT)
        session.modem.send(b"RING\r\n")
        session.wait_modem(INIT + ANSWER)
        # The caller's first bytes arrive in the same write as the CONNECT line.
        session.modem.send(b"CONNECT 2400\r\nHELLO")
        self.assert_exit(session, 20)
        self.assertEqual(session.read_file("BBSEXE.BAT"), b"RUNBBS 2400 -p1\r\n")
        self.assertEqual(read_waiting(session.modem.slave), b"\nHELLO")

    def test_a_flood_of_noise_before_the_connect_line_takes_nothing_after_it(self):
        session = self.start_at_main_screen()
        session.wait_modem(INIT)
        noise = b"".join(b"NOISE %05d \xb0\xb1\xb2 some more text\r\n" % i for i in range(3000))
        session.modem.send(noise + b"CONNECT 9600\r\nLOGIN:")
        self.assert_exit(session, 20)
        self.assertEqual(session.read_file("BBSEXE.BAT"), b"RUNBBS 9600 -p1\r\n")
        self.assertEqual(read_waiting(session.modem.slave), b"\nLOGIN:")


class LineLost(KorvexTestCase):

    def test_a_line_whose_far_end_closes_ends_korvex_as_a_start_up_failure_does(self):
        session = self.start_at_main_screen()
        session.wait_modem(INIT)
        device = session.modem.path
        # The virtual modem goes away: its side of the pty closes for good.
        close_far_end(session.modem._pump, session.modem.master)
        self.assert_exit(session, 0)
        note = session.stderr_text()
        self.assertTrue(note.startswith("korvex: line lost: " + device), note)
        self.assert_terminal_restored(session)
        self.assertFalse(os.path.exists(lock_file_for(device)), "lock file left behind")
        # Only the log's header: a lost line adds no line of a new kind.
        self.assertEqual(len(split_lines(session.read_file("KORVEX.LOG"))), 3)


class StartupFailureNotes(KorvexTestCase):

    def test_missing_link_names_the_link_and_how_to_make_it(self):
        session = self.run_korvex(config=dict(DEFAULT_CONFIG, CM="9"))
        self.assert_exit(session, 0)
        self.assertEqual(session.stderr_text(),
                         f"{STARTUP_FAILED}COM9 not found in {session.directory}: link it to the line, "
                         "e.g. ln -s /dev/ttyUSB0 COM9\n")

    def test_a_link_to_a_device_that_is_gone_names_its_target(self):
        session = self.run_korvex(modem=False, start=False)
        gone = os.path.join(session.directory, "ttyUSB0")
        os.symlink(gone, session.path("COM1"))
        session.start()
        self.assert_exit(session, 0)
        self.assertEqual(session.stderr_text(),
                         f"{STARTUP_FAILED}COM1 -> {gone}: No such file or directory\n")
        self.assert_failure_lines(session)

    def assert_failure_lines(self, session):
        self.assert_screen_starts_with(session, ["FOSSIL Driver not found!", "Program terminating..."])

    def test_live_lock_names_the_lock_file_and_its_pid(self):
        session = self.run_korvex(start=False)
        lock = write_lock(session.modem.path, os.getpid())
        self.addCleanup(lambda: os.path.exists(lock) and os.unlink(lock))
        session.start()
        self.assert_exit(session, 0)
        note = session.stderr_text()
        self.assertTrue(note.startswith(STARTUP_FAILED), note)
        self.assertIn(str(os.getpid()), note)
        self.assertIn(lock, note)

    def test_a_fifo_at_the_lock_path_neither_hangs_the_start_nor_is_taken(self):
        session = self.run_korvex(start=False)
        lock = lock_file_for(session.modem.path)
        os.mkfifo(lock)
        self.addCleanup(lambda: os.path.exists(lock) and os.unlink(lock))
        session.start()
        self.assert_exit(session, 0)
        self.assertEqual(session.modem.received, b"", "bytes sent without the line's lock")
        note = session.stderr_text()
        self.assertTrue(note.startswith(STARTUP_FAILED), note)
        self.assertIn("not a regular lock file", note)
        self.assert_terminal_restored(session)


class EndingSignals(KorvexTestCase):

    def test_signals_that_end_the_program_restore_the_terminal_and_free_the_line(self):
        for number in (signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGPIPE,
                       signal.SIGVTALRM, signal.SIGPROF, signal.SIGIO, signal.SIGRTMIN, signal.SIGRTMAX):
            with self.subTest(signal=number):
                session = self.start_at_main_screen()
                session.wait_modem(INIT)
                session.signal(number)
                self.assertEqual(session.wait_exit(), -number)
                self.assert_terminal_restored(session)
                self.assert_line_released(session)


class TerminalFaults(KorvexTestCase):

    def test_a_vanished_terminal_with_sighup_ignored_neither_spins_nor_stops_answering(self):
        session = self.run_korvex(start=False)
        previous = signal.signal(signal.SIGHUP, signal.SIG_IGN)
        try:
            session.start()  # inherits SIGHUP ignored, as under nohup
        finally:
            signal.signal(signal.SIGHUP, previous)
        session.wait_main_screen()
        session.wait_modem(INIT)
        close_far_end(session._pump, session._master)
        time.sleep(0.3)
        before = processor_ticks(session.pid)
        time.sleep(1.0)
        used = processor_ticks(session.pid) - before
        hz = os.sysconf("SC_CLK_TCK")
        self.assertLess(used, hz // 5, f"{used} clock ticks of processor time in one second")
        session.modem.send(b"RING\r\nRING\r\n")
        session.wait_modem(INIT + ANSWER)
        session.modem.send(b"CONNECT 2400\r\n")
        self.assertEqual(session.wait_exit(), 20)
        self.assertEqual(session.read_file("BBSEXE.BAT"), b"RUNBBS 2400 -p1\r\n")

    def test_the_size_notice_breaks_between_words_in_a_narrow_window(self):
        session = self.start_at_main_screen()
        session.resize(20, 30)
        session.wait_find("KORVEX needs a terminal of")
        # Each row ends at a word: joined with blanks, the rows give the text whole.
        lines = [session._text(row, 1, 30).rstrip() for row in range(1, 8)]
        joined = " ".join(line for line in lines if line)
        self.assertEqual(joined, "KORVEX needs a terminal of at least 80 columns by 25 rows; "
                                 "this one has 30 columns by 20 rows.", lines)
        self.assertTrue(all(len(line) <= 30 for line in lines), lines)

    def test_a_terminal_shrunk_below_80_by_25_shows_the_size_needed_until_it_grows(self):
        session = self.start_at_main_screen()
        session.resize(24, 80)
        session.wait_find("KORVEX needs a terminal of at least 80 columns by 25 rows")
        self.assertIn("this one has 80 columns by 24 rows", session.row(1) + session.row(2))
        # Calls go on being answered underneath, and nothing is drawn over
        # the notice meanwhile.
        session.wait_modem(INIT)
        session.modem.send(b"RING\r\nRING\r\n")
        session.wait_modem(INIT + ANSWER)
        self.assertIsNone(session.find("Ring Detected!"))
        self.assertIn("KORVEX needs a terminal", session.row(1))
        session.resize(25, 80)
        session.wait_text(MAIN_STATUS_ROW, 27, RING_TEXT)
        self.assertIsNone(session.find("KORVEX needs a terminal"))


if __name__ == "__main__":
    unittest.main()
