"""The Alt-M local menu: its window, the modem strings around it, the log
viewer, local logon and terminate."""

import unittest

from harness import (ROWS, KorvexTestCase, Keys, framed_box, main_screen_picture,
                     make_attr, put_text, shadow, split_lines,
                     wait_picture)

ITEMS = ("View Activity Log", "Local Logon      ", "Drop to DOS      ", "Terminate KORVEX ")
MENU_STATUS = "          Esc to Return to KORVEX          "
VIEWER_STATUS = "          Esc to Return to Menu            "
GREY = make_attr(0, 7)

INIT, MENU, QUIT = b"ATZ\r\n", b"ATH1\r\n", b"ATH0\r\n"


def status_line(picture, text, attr):
    put_text(picture, ROWS, 19, text, attr)


def menu_picture(bar=1):
    """The main screen with the menu over it and the bar on item `bar`."""
    picture = main_screen_picture()
    framed_box(picture, 8, 30, 6, 21, GREY, GREY)
    for number, item in enumerate(ITEMS, start=1):
        row = 8 + number
        put_text(picture, row, 32, item, GREY)
        picture[row, 32] = (item[0], make_attr(4, 7))
    for column in range(31, 50):
        char, _ = picture[8 + bar, column]
        picture[8 + bar, column] = (char, make_attr(0, 2))
    shadow(picture, 8, 30, 6, 21)
    status_line(picture, MENU_STATUS, GREY)
    return picture


def main_after_menu():
    picture = main_screen_picture()
    status_line(picture, " " * 43, 0x00)
    return picture


def open_menu(session):
    session.send(Keys.alt("m"))
    session.wait_text(9, 32, ITEMS[0])


class Menu(KorvexTestCase):

    def test_alt_m_opens_the_menu_and_esc_returns(self):
        session = self.start_at_main_screen()
        session.wait_modem(INIT)
        open_menu(session)
        wait_picture(session, menu_picture(), "the local menu")
        session.wait_modem(INIT + MENU)
        session.send_esc()
        wait_picture(session, main_after_menu(), "the main screen after Esc")
        session.wait_modem(INIT + MENU + INIT)
        self.assertEqual(session.modem.received, INIT + MENU + INIT)
        session.wait_regex(15, r"\[ \d\d:\d\d:\d\d \]")
        self.assertTrue(session.running())

    def test_bar_moves_and_wraps_with_the_arrow_keys(self):
        session = self.start_at_main_screen()
        open_menu(session)
        for keys, bar in ((Keys.DOWN, 2), (Keys.DOWN, 3), (Keys.UP + Keys.UP + Keys.UP, 4),
                          (Keys.DOWN, 1), (Keys.END, 4), (Keys.HOME, 1)):
            session.send(keys)
            wait_picture(session, menu_picture(bar), f"the bar on item {bar}")

    def test_terminate_exits_0_after_init_and_quit_strings(self):
        for keys in (b"t", b"T", Keys.END + Keys.ENTER):
            with self.subTest(keys=keys):
                session = self.start_at_main_screen()
                session.wait_modem(INIT)
                open_menu(session)
                session.send(keys)
                self.assert_exit(session, 0)
                self.assertEqual(session.modem.received, INIT + MENU + INIT + QUIT)
                self.assertEqual(session.read_file("KORVEX.STS"), b"0\r\n0\r\n0\r\n")
                self.assert_line_released(session)
                self.assert_terminal_restored(session)
                self.assert_screen_starts_with(session, ["Thanks for using KORVEX V1.0...",
                                                         None, ""])

    def test_local_logon_exits_10_leaving_the_main_window(self):
        for keys in (b"l", Keys.DOWN + Keys.ENTER):
            with self.subTest(keys=keys):
                session = self.start_at_main_screen()
                session.wait_modem(INIT)
                open_menu(session)
                session.send(keys)
                self.assert_exit(session, 10)
                # The menu string stays in effect for the local caller.
                self.assertEqual(session.modem.received, INIT + MENU)
                self.assertEqual(len(split_lines(session.read_file("KORVEX.LOG"))), 3,
                                 "a local logon writes no log line")
                self.assertEqual(session.read_file("KORVEX.STS"), b"0\r\n0\r\n0\r\n")
                self.assert_line_released(session)
                self.assert_terminal_restored(session)
                picture = main_screen_picture()
                for column in range(19, 62):
                    del picture[ROWS, column]  # the menu's status line may stay
                self.assert_picture_after_exit(session, picture, "the main window left")


class LogViewer(KorvexTestCase):

    LOG_LINES = [f"01-02-26 10:{n:02}:00 Incoming BBS Call! CONNECT 2400" for n in range(20)]
    LONG_LINE = "X" * 60 + "Y" * 15

    def viewer_frame(self, picture):
        framed_box(picture, 5, 8, 17, 64, make_attr(14, 1), make_attr(15, 1))
        put_text(picture, 5, 10, "[ ACTIVITY LOG ]", make_attr(15, 1))
        put_text(picture, 21, 36, "[ more ]", make_attr(15, 1))
        shadow(picture, 5, 8, 17, 64)
        status_line(picture, VIEWER_STATUS, GREY)

    def test_view_shows_the_log_and_esc_goes_back(self):
        content = "".join(line + "\r\n" for line in self.LOG_LINES + [self.LONG_LINE])
        session = self.start_at_main_screen(files={"KORVEX.LOG": content})
        session.wait_modem(INIT)
        open_menu(session)
        session.send(b"v")

        picture = menu_picture(bar=1)
        self.viewer_frame(picture)
        for row in range(15):
            put_text(picture, 6 + row, 10, self.LOG_LINES[row], make_attr(14, 1))
        for column in range(9, 71):
            char, _ = picture[6, column]
            picture[6, column] = (char, GREY)
        wait_picture(session, picture, "the log viewer on its first page")

        # End: the last page, the long line cut into pieces of 60 and 15.
        session.send(Keys.END)
        pieces = self.LOG_LINES + ["X" * 60, "Y" * 15]
        picture = menu_picture(bar=1)
        self.viewer_frame(picture)
        for row, line in enumerate(pieces[-15:]):
            put_text(picture, 6 + row, 10, line, make_attr(14, 1))
        for column in range(9, 71):
            char, _ = picture[20, column]
            picture[20, column] = (char, GREY)
        wait_picture(session, picture, "the log viewer on its last page")

        session.send_esc()
        wait_picture(session, menu_picture(bar=1), "the menu after the viewer")
        session.send_esc()
        wait_picture(session, main_after_menu(), "the main screen after the menu")
        self.assertEqual(session.modem.received, INIT + MENU + INIT)

        # The log was re-opened for appending: a call goes on after the old lines.
        session.modem.send_line("CONNECT 2400")
        self.assert_exit(session, 20)
        log = split_lines(session.read_file("KORVEX.LOG"))
        self.assertEqual(log[:21], self.LOG_LINES + [self.LONG_LINE])
        self.assertEqual(len(log), 22)
        self.assertRegex(log[21], r" Incoming BBS Call! CONNECT 2400$")

    def test_viewer_keeps_the_first_1998_lines_of_a_long_log(self):
        content = "".join(f"line {n:04}\r\n" for n in range(1, 3001))
        session = self.start_at_main_screen(files={"KORVEX.LOG": content})
        open_menu(session)
        session.send(b"v")
        session.wait_text(6, 10, "line 0001")
        session.wait_text(21, 36, "[ more ]")
        session.send(Keys.END)
        session.wait_text(20, 10, "line 1998 ")
        self.assertEqual(session.text(6, 10, 10), "line 1984 ")
        self.assertEqual(session.cell(20, 9).attr, GREY, "the bar is not on the last line")
        # Enter leaves the viewer as Esc does.
        session.send(Keys.ENTER)
        wait_picture(session, menu_picture(bar=1), "the menu after the viewer")

    def test_viewer_of_an_empty_log_shows_one_blank_line(self):
        session = self.start_at_main_screen(files={"KORVEX.LOG": b""})
        open_menu(session)
        session.send(b"v")
        session.wait_text(5, 10, "[ ACTIVITY LOG ]")
        session.wait_until(lambda: all(session.cell(6, c).attr == GREY for c in range(9, 71)),
                           "the bar on the single line")
        self.assertEqual(session.text(6, 9, 62).strip(), "")
        self.assertEqual(session.cell(7, 9).attr, make_attr(14, 1), "a second line is shown")
        self.assertEqual(session.text(21, 8, 64), "╚" + "═" * 62 + "╝")

    def test_viewer_of_a_short_log_shows_no_more_mark(self):
        session = self.start_at_main_screen()
        open_menu(session)
        session.send(b"v")
        session.wait_text(5, 10, "[ ACTIVITY LOG ]")
        # A fresh log: the three header lines.
        session.wait_text(6, 10, "=" * 60)
        self.assertRegex(session.text(7, 10, 60), r"^           \*\*\* LOG STARTED ")
        self.assertEqual(session.text(8, 10, 60), "=" * 60)
        self.assertEqual(session.text(21, 8, 64), "╚" + "═" * 62 + "╝")


if __name__ == "__main__":
    unittest.main()
