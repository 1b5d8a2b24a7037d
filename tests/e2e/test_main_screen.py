"""The main screen on 80 x 25, cell by cell, its clock, the ring text and
the screen saver."""

import re
import unittest

from harness import (CLOCK_COLUMN, CLOCK_PATTERN, CLOCK_ROW, DEFAULT_CONFIG,
                     MAIN_STATUS_ROW, RING_TEXT, ROWS, WAITING_TEXT, KorvexTestCase, Keys,
                     main_screen_picture, make_attr, now, stamp_time, wait_clock_seconds,
                     wait_picture)

SAVER_PATTERN = r"KORVEX > (\d\d:\d\d:\d\d)"


class MainScreen(KorvexTestCase):

    def test_main_window_is_laid_out_cell_by_cell(self):
        session = self.start_at_main_screen()
        wait_picture(session, main_screen_picture(), "the main screen")
        clock = session.text(CLOCK_ROW, CLOCK_COLUMN, 12)
        self.assertRegex(clock, CLOCK_PATTERN)
        for column in range(CLOCK_COLUMN, CLOCK_COLUMN + 12):
            self.assertEqual(session.cell(CLOCK_ROW, column).attr, make_attr(14, 1))

    def test_counters_are_right_aligned_and_grow_to_the_right(self):
        cases = [
            ("5\r\n42\r\n999\r\n", ("  5", " 42", "999")),
            ("1234\r\n0\r\n32767\r\n", ("1,234", "  0", "32,767")),
        ]
        for status, counters in cases:
            with self.subTest(counters=counters):
                session = self.start_at_main_screen(files={"KORVEX.STS": status})
                wait_picture(session, main_screen_picture(counters), f"counters {counters}")

    def test_clock_on_the_frame_ticks(self):
        session = self.start_at_main_screen()
        first = session.wait_regex(CLOCK_ROW, r"\[ \d\d:\d\d:\d\d \]").group(0)
        shown = stamp_time("01-01-00", first[2:10]).time()
        moment = now().time()
        difference = abs((moment.hour * 3600 + moment.minute * 60 + moment.second)
                         - (shown.hour * 3600 + shown.minute * 60 + shown.second))
        self.assertLessEqual(min(difference, 86400 - difference), 3,
                             f"clock shows {first}, the time is {moment}")
        session.wait_until(
            lambda: re.fullmatch(CLOCK_PATTERN, session._text(CLOCK_ROW, CLOCK_COLUMN, 12))
            is not None and session._text(CLOCK_ROW, CLOCK_COLUMN, 12) != first,
            "the clock to move on")

    def test_ring_shows_blinking_text_and_no_carrier_the_waiting_text(self):
        session = self.start_at_main_screen()
        session.modem.send_line("RING")
        wait_picture(session, main_screen_picture(status=RING_TEXT), "the ring text")
        self.assertTrue(session.cell(MAIN_STATUS_ROW, 33).blink)
        self.assertEqual(session.cell(MAIN_STATUS_ROW, 33).attr, 0x9F)
        session.modem.send_line("NO CARRIER")
        session.wait_text(MAIN_STATUS_ROW, 30, WAITING_TEXT)
        for column in range(30, 51):
            self.assertEqual(session.cell(MAIN_STATUS_ROW, column).attr, make_attr(15, 1))

    def test_other_keys_change_nothing(self):
        session = self.start_at_main_screen()
        session.wait_modem(b"ATZ\r\n")
        session.send(b"a" + Keys.ENTER + Keys.F1 + Keys.alt("q") + Keys.DOWN)
        session.send_esc()
        # The menu opening proves that every key before Alt-M was handled.
        session.send(Keys.alt("m"))
        session.wait_modem(b"ATZ\r\nATH1\r\n")
        session.send_esc()
        session.wait_modem(b"ATZ\r\nATH1\r\nATZ\r\n")
        picture = main_screen_picture()
        for column in range(19, 62):
            picture[ROWS, column] = (" ", 0x00)  # the erased status line
        wait_picture(session, picture, "the main screen after the keys")
        self.assertTrue(session.running())


class ScreenSaver(KorvexTestCase):

    def saver_config(self):
        return dict(DEFAULT_CONFIG, ST="2")

    def wait_blank(self, session):
        session.wait_until(lambda: all(session._text(r).strip() == "" for r in range(1, 26)),
                           "the blank screen")

    def saver_texts(self, session):
        found = []
        for number, line in enumerate(session.rows(), start=1):
            for match in re.finditer(SAVER_PATTERN, line):
                found.append((number, match.start() + 1, match.group(1)))
        return found

    def test_saver_blanks_moves_its_text_and_a_key_restores_the_main_screen(self):
        session = self.start_at_main_screen(config=self.saver_config())
        wait_picture(session, main_screen_picture(), "the main screen")
        self.wait_blank(session)
        self.assertEqual(session.cell(1, 1).attr, 0x00, "the saver's frame is black")
        self.assertEqual(session.cell(2, 2).attr, 0x07, "the saver's interior")

        session.wait_until(lambda: bool(self.saver_texts(session)), "the saver text", 25)
        (row, column, first_time), = self.saver_texts(session)
        self.assertTrue(2 <= row <= 24 and 2 <= column <= 61, f"saver text at {row}, {column}")
        for offset in range(17):
            self.assertEqual(session.cell(row, column + offset).attr, 0x07)

        session.wait_until(
            lambda: any(t != first_time for _, _, t in self.saver_texts(session)),
            "the saver text to move", 25)
        texts = self.saver_texts(session)
        self.assertEqual(len(texts), 1, f"old saver text not erased: {texts}")
        row, column, _ = texts[0]
        self.assertTrue(2 <= row <= 24 and 2 <= column <= 61, f"saver text at {row}, {column}")

        session.send(b"a")
        wait_picture(session, main_screen_picture(), "the main screen back as it was")
        session.wait_regex(CLOCK_ROW, r"\[ \d\d:\d\d:\d\d \]")
        self.assertTrue(session.running())

    def test_key_that_wakes_the_screen_is_also_acted_on(self):
        session = self.start_at_main_screen(config=self.saver_config())
        self.wait_blank(session)
        session.send(Keys.alt("m"))
        session.wait_text(9, 32, "View Activity Log")
        session.wait_modem(b"ATZ\r\nATH1\r\n")

    def test_modem_character_wakes_the_screen(self):
        session = self.start_at_main_screen(config=self.saver_config())
        self.wait_blank(session)
        session.modem.send_line("RING")
        wait_picture(session, main_screen_picture(status=RING_TEXT), "the main screen on RING")

    def test_without_saver_delay_the_screen_stays(self):
        # A trailing blank makes the delay read as 0: no saver at all.
        session = self.start_at_main_screen(config=dict(DEFAULT_CONFIG, ST="2 "))
        wait_clock_seconds(session, 4, 20)
        wait_picture(session, main_screen_picture(), "the main screen, not blanked", 1)


if __name__ == "__main__":
    unittest.main()
