"""Start-up of build/korvex: the two fatal start-up failures and what a
normal start sends and writes."""

import os
import subprocess
import unittest

from harness import (CR_LF, DEFAULT_CONFIG, KorvexTestCase, Keys, check_log_header,
                     faked_today, lock_file_for, split_lines, write_lock)


class StartupFailures(KorvexTestCase):

    def assert_failure_screen(self, session, first_line):
        # The program has ended: its last frame is all there is to read.
        self.assert_screen_starts_with(session, [first_line, "Program terminating..."] + [""] * 23)

    def test_missing_config_file_shows_message_and_exits_0_writing_nothing(self):
        session = self.run_korvex(config=None, start=False)
        before = session.files()
        session.start()
        self.assert_exit(session, 0)
        self.assertEqual(session.files(), before, "files appeared in the directory")
        self.assertEqual(session.modem.received, b"")
        self.assert_terminal_restored(session)
        self.assert_line_released(session)
        self.assert_screen_starts_with(session, ["KORVEX Configuation File Not Found!", "Program terminating..."]
                                       + [""] * 23)
        # The line for the wrapper comes on stderr once the terminal is restored.
        self.assertEqual(session.stderr_text(),
                         f"korvex: start-up failed: KORVEX.CFG not found in {session.directory}\n")

    def test_missing_device_shows_fossil_message_and_exits_0(self):
        # COM9 is absent here, and no other device stands in for it.
        session = self.run_korvex(config=dict(DEFAULT_CONFIG, CM="9"))
        self.assert_exit(session, 0)
        self.assertFalse(session.has_file("KORVEX.LOG"), "the log was opened")
        self.assertFalse(session.has_file("BBSEXE.BAT"))
        self.assert_terminal_restored(session)
        self.assert_failure_screen(session, "FOSSIL Driver not found!")

    def test_port_that_is_not_a_terminal_counts_as_missing_driver(self):
        session = self.run_korvex(modem=False, files={"COM1": b"not a serial line\r\n"})
        self.assert_exit(session, 0)
        self.assertFalse(session.has_file("KORVEX.LOG"))
        self.assert_failure_screen(session, "FOSSIL Driver not found!")

    def test_line_locked_by_a_live_process_counts_as_missing_driver(self):
        session = self.run_korvex(start=False)
        lock = write_lock(session.modem.path, os.getpid())
        self.addCleanup(lambda: os.path.exists(lock) and os.unlink(lock))
        session.start()
        self.assert_exit(session, 0)
        self.assertEqual(session.modem.received, b"", "bytes sent on a line locked by another")
        with open(lock) as held:
            self.assertEqual(int(held.read()), os.getpid(), "the live lock was taken over")
        self.assert_failure_screen(session, "FOSSIL Driver not found!")

    def test_second_korvex_on_the_same_line_ends_with_missing_driver(self):
        first = self.start_at_main_screen()
        second = self.run_korvex(modem=False, start=False)
        os.symlink(first.modem.path, second.path("COM1"))
        second.start()
        self.assert_exit(second, 0)
        self.assertTrue(first.running())
        with open(lock_file_for(first.modem.path), "rb") as held:
            self.assertEqual(int(held.read()), first.pid, "the first run lost its lock")
        self.assert_failure_screen(second, "FOSSIL Driver not found!")


class StartupFailureOnTheTerminal(KorvexTestCase):
    """Standard error on the terminal, as at a console: the line that says
    why comes below the two message lines, and nothing scrolls away."""

    def start_failing(self, case: str, rows: int):
        fossil = "FOSSIL Driver not found!"
        if case == "no KORVEX.CFG":
            session = self.run_korvex(config=None, terminal_rows=rows, stderr_on_terminal=True)
            return session, "KORVEX Configuation File Not Found!", \
                f"KORVEX.CFG not found in {session.directory}"
        if case == "no driver on the port":
            session = self.run_korvex(config=dict(DEFAULT_CONFIG, CM="9"), terminal_rows=rows,
                                      stderr_on_terminal=True)
            return session, fossil, "COM9 not found in "
        if case == "a locked line":
            session = self.run_korvex(start=False, terminal_rows=rows, stderr_on_terminal=True)
            lock = write_lock(session.modem.path, os.getpid())
            self.addCleanup(lambda: os.path.exists(lock) and os.unlink(lock))
            session.start()
            return session, fossil, str(os.getpid())
        assert case == "port 0"
        session = self.run_korvex(config=dict(DEFAULT_CONFIG, CM="0"), terminal_rows=rows,
                                  stderr_on_terminal=True)
        return session, fossil, "reads as port 0"

    def test_the_cause_comes_below_the_two_lines_without_scrolling(self):
        for rows in (25, 40):
            for case in ("no KORVEX.CFG", "no driver on the port", "a locked line", "port 0"):
                with self.subTest(case=case, rows=rows):
                    session, first, cause = self.start_failing(case, rows)
                    self.assert_exit(session, 0)
                    shown = session.terminal_rows()
                    self.assertEqual([line.rstrip() for line in shown[:2]],
                                     [first, "Program terminating..."], session.dump())
                    # The cause, wrapped over as many rows as it takes.
                    used = next((n for n in range(len(shown), 2, -1) if shown[n - 1].strip()), 2)
                    note = "".join(shown[2:used]).rstrip()
                    self.assertTrue(note.startswith("korvex: start-up failed: "), session.dump())
                    self.assertIn(cause, note, session.dump())
                    self.assertTrue(all(not line.strip() for line in shown[used:]), session.dump())
                    self.assertEqual(session.cursor()[:2], (used + 1, 1), session.dump())
                    self.assert_terminal_restored(session)


class NormalStart(KorvexTestCase):

    def test_init_string_is_sent_at_start(self):
        session = self.start_at_main_screen()
        session.wait_modem(b"ATZ" + CR_LF)
        self.assertEqual(session.modem.received, b"ATZ" + CR_LF)

    def test_without_init_string_nothing_is_sent_at_start(self):
        config = {key: value for key, value in DEFAULT_CONFIG.items() if key != "MI"}
        session = self.start_at_main_screen(config=config)
        session.send(Keys.alt("x"))
        self.assert_exit(session, 0)
        # Only the quit string: no line for the missing init string.
        self.assertEqual(session.modem.received, b"ATH0" + CR_LF)

    def test_first_run_creates_log_with_header_and_zero_status(self):
        # At 01:15 neither the event's hour nor its minute has come: it is
        # not due, whatever the real hour.
        session = self.run_korvex(start=False, faketime=faked_today("01:15:00"),
                                  files={"KORVEX.EVT": "Nightly,03:30,50\r\n"})
        earliest = session.now()
        session.start()
        session.wait_main_screen()
        session.send(Keys.alt("x"))
        self.assert_exit(session, 0)
        latest = session.now()
        log = split_lines(session.read_file("KORVEX.LOG"))
        check_log_header(self, log, earliest, latest)
        self.assertEqual(len(log), 3, "only the header after a run without calls")
        self.assertEqual(session.read_file("KORVEX.STS"), b"0\r\n0\r\n0\r\n00-00-00\r\n")

    def test_line_is_locked_with_the_pid_while_running(self):
        session = self.start_at_main_screen()
        with open(session.modem.lock_file, "rb") as lock:
            content = lock.read()
        self.assertEqual(content, b"%10d\n" % session.pid)

    def test_stale_lock_of_a_dead_process_is_taken_over(self):
        session = self.run_korvex(start=False)
        dead = subprocess.Popen(["/bin/true"])
        dead.wait()
        lock = write_lock(session.modem.path, dead.pid)
        self.addCleanup(lambda: os.path.exists(lock) and os.unlink(lock))
        session.start()
        session.wait_main_screen()
        session.wait_modem(b"ATZ" + CR_LF)
        with open(lock, "rb") as held:
            self.assertEqual(int(held.read()), session.pid)


if __name__ == "__main__":
    unittest.main()
