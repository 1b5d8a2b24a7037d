"""Timed events, with the program's clock moved by libfaketime (a fixed
start, then the real rate)."""

import os
import unittest

from harness import (CLOCK_COLUMN, CLOCK_ROW, FAKETIME_LIBRARY, KorvexTestCase, Keys,
                     check_log_header, split_lines, stamp_time)


def faked(moment):
    return "@2026-12-22 " + moment


class Events(KorvexTestCase):

    def setUp(self):
        if not os.path.exists(FAKETIME_LIBRARY):
            self.skipTest("libfaketime is not installed")

    def check_event_run(self, session, name, code, start, status):
        log = split_lines(session.read_file("KORVEX.LOG"))
        start_time = stamp_time("12-22-26", start)
        latest = start_time.replace(minute=start_time.minute + 1)
        check_log_header(self, log, start_time, latest)
        self.assertEqual(len(log), 4, f"log lines: {log}")
        self.assertRegex(log[3], r"^12-22-26 \d\d:\d\d:\d\d " + name + " Errorlevel = "
                         + str(code) + "$")
        self.assertEqual(session.read_file("KORVEX.STS"), status)
        self.assertEqual(session.modem.received, b"ATZ\r\n", "a hand-off sends nothing more")
        self.assert_line_released(session)
        self.assert_terminal_restored(session)

    def test_due_event_ends_with_its_exit_code(self):
        session = self.run_korvex(faketime=faked("03:31:00"),
                                  files={"KORVEX.EVT": "Nightly,03:30,50\r\n"})
        self.assert_exit(session, 50)
        self.check_event_run(session, "Nightly", 50, "03:31:00",
                             b"0\r\n0\r\n1\r\n12-22-26\r\n")

    def test_event_fires_when_its_minute_comes(self):
        session = self.start_at_main_screen(faketime=faked("03:29:50"),
                                            files={"KORVEX.EVT": "Nightly,03:30,50\r\n"})
        session.wait_regex(CLOCK_ROW, r"\[ 03:29:5\d \]")
        self.assertTrue(session.running(), "the event fired before its minute")
        self.assert_exit(session, 50)
        log = split_lines(session.read_file("KORVEX.LOG"))
        self.assertRegex(log[-1], r"^12-22-26 03:30:0\d Nightly Errorlevel = 50$")

    def test_event_that_ran_today_is_not_due_again(self):
        session = self.start_at_main_screen(
            faketime=faked("03:31:00"),
            files={"KORVEX.EVT": "Nightly,03:30,50\r\n",
                   "KORVEX.STS": "0\r\n0\r\n1\r\n12-22-26\r\n"})
        # The clock on the frame shows the faked time: the loop runs and
        # checks the schedule on every pass.
        session.wait_regex(CLOCK_ROW, r"\[ 03:31:(0[2-9]|[1-5]\d) \]")
        session.send(Keys.alt("x"))
        self.assert_exit(session, 0)
        self.assertEqual(session.read_file("KORVEX.STS"), b"0\r\n0\r\n1\r\n12-22-26\r\n")

    def test_first_due_entry_fires_and_dates_stay_with_positions(self):
        events = "Backup,02:00,40\r\nNightly,03:30,50\r\nLate,23:45,60\r\n"
        session = self.run_korvex(faketime=faked("03:40:00"), files={
            "KORVEX.EVT": events,
            "KORVEX.STS": "3\r\n4\r\n5\r\n12-22-26\r\n12-21-26\r\n00-00-00\r\n"})
        self.assert_exit(session, 50)
        self.assertEqual(session.read_file("KORVEX.STS"),
                         b"3\r\n4\r\n6\r\n12-22-26\r\n12-22-26\r\n00-00-00\r\n")

    def test_exit_code_above_255_reaches_the_caller_as_its_low_byte(self):
        session = self.run_korvex(faketime=faked("03:31:00"),
                                  files={"KORVEX.EVT": "Big,03:30,300\r\n"})
        self.assert_exit(session, 300 & 0xFF)
        log = split_lines(session.read_file("KORVEX.LOG"))
        self.assertRegex(log[-1], r" Big Errorlevel = 300$")

    def test_new_event_without_status_line_is_due_and_gets_one(self):
        session = self.run_korvex(faketime=faked("03:31:00"), files={
            "KORVEX.EVT": "Nightly,03:30,50\r\nNew,01:00,70\r\n",
            "KORVEX.STS": "0\r\n0\r\n0\r\n12-22-26\r\n"})
        self.assert_exit(session, 70)
        self.assertEqual(session.read_file("KORVEX.STS"),
                         b"0\r\n0\r\n1\r\n12-22-26\r\n12-22-26\r\n")

    def test_clock_on_the_frame_shows_the_faked_time(self):
        session = self.start_at_main_screen(faketime=faked("22:15:00"))
        match = session.wait_regex(CLOCK_ROW, r"\[ 22:15:\d\d \]")
        self.assertEqual(match.start() + 1, CLOCK_COLUMN)


if __name__ == "__main__":
    unittest.main()
