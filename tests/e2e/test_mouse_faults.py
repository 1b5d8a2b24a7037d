"""The mouse on a terminal: clicks and moves in the local menu, and a button
held at the main screen while a key is typed."""

import time
import unittest

from harness import KorvexTestCase, Keys, wait_clock_seconds, wait_picture
from test_local_menu import main_after_menu, menu_picture, open_menu

# How long a button is held: long enough for KORVEX to take the press in
# before a key or the release follows (not for synchronisation); a click is
# shorter than the click pause, so that it is not repeated.
HOLD = 0.5
CLICK = 0.1


def press(column: int, row: int, button: int = 0) -> bytes:
    return b"\x1b[<%d;%d;%dM" % (button, column, row)


def release(column: int, row: int, button: int = 0) -> bytes:
    return b"\x1b[<%d;%d;%dm" % (button, column, row)


def motion(column: int, row: int) -> bytes:
    return b"\x1b[<35;%d;%dM" % (column, row)


class MenuMouse(KorvexTestCase):

    def test_click_anywhere_chooses_the_item_under_the_bar(self):
        # The pointer is almost never on the home cell; nor does a click mean a move.
        for column, row, together in ((5, 22, True), (75, 2, False), (40, 13, True)):
            with self.subTest(column=column, row=row, together=together):
                session = self.start_at_main_screen()
                open_menu(session)
                wait_picture(session, menu_picture(1), "the bar on item 1")
                if together:
                    session.send(press(column, row) + release(column, row))
                else:
                    session.send(press(column, row))
                    time.sleep(CLICK)
                    session.send(release(column, row))
                session.wait_find("[ ACTIVITY LOG ]")
                self.assertTrue(session.running(), session.dump())
                session.send_esc()
                wait_picture(session, menu_picture(1), "the menu back after the viewer")

    def test_two_rows_down_from_the_first_report_moves_the_bar_down(self):
        session = self.start_at_main_screen()
        open_menu(session)
        wait_picture(session, menu_picture(1), "the bar on item 1")
        session.send(motion(60, 3))
        session.send(motion(60, 4))
        session.send(motion(60, 5))
        wait_picture(session, menu_picture(2), "the bar on item 2")
        session.send(press(60, 5) + release(60, 5))
        self.assert_exit(session, 10)

    def test_two_rows_down_from_where_the_pointer_stood_as_the_menu_opened(self):
        # The pointer's one report came before the menu: it is where the
        # pointer stood when the menu set the home cell, so the first report
        # after it is already a movement.
        session = self.start_at_main_screen()
        session.send(motion(60, 3))
        open_menu(session)
        wait_picture(session, menu_picture(1), "the bar on item 1")
        session.send(motion(60, 5))
        wait_picture(session, menu_picture(2), "the bar on item 2")
        session.send(press(60, 5) + release(60, 5))
        self.assert_exit(session, 10)

    def test_right_click_leaves_the_menu(self):
        session = self.start_at_main_screen()
        open_menu(session)
        wait_picture(session, menu_picture(1), "the bar on item 1")
        session.send(press(12, 20, 2) + release(12, 20, 2))
        wait_picture(session, main_after_menu(), "the main screen after a right click")
        self.assertTrue(session.running(), session.dump())


class HeldButton(KorvexTestCase):

    def hold_and_type(self, session, key: bytes) -> None:
        session.send(press(10, 10))
        time.sleep(HOLD)
        session.send(key)
        time.sleep(HOLD)
        session.send(release(10, 10))

    def test_key_typed_with_a_button_held_is_handled_after_the_release(self):
        for key, code in ((Keys.alt("x"), 0), (Keys.CTRL_C, 255)):
            with self.subTest(key=key):
                session = self.start_at_main_screen()
                self.hold_and_type(session, key)
                self.assert_exit(session, code)

    def test_main_loop_goes_on_after_a_key_typed_with_a_button_held(self):
        for key in (b"a", Keys.ENTER, Keys.UP):
            with self.subTest(key=key):
                session = self.start_at_main_screen()
                self.hold_and_type(session, key)
                wait_clock_seconds(session, 2)
                session.send(Keys.alt("x"))
                self.assert_exit(session, 0)

    def test_call_is_handed_off_after_the_release(self):
        session = self.start_at_main_screen()
        session.send(press(30, 20))
        time.sleep(HOLD)
        session.send(b"z")
        time.sleep(HOLD)
        session.send(release(30, 20))
        wait_clock_seconds(session, 1)
        session.modem.send_line("CONNECT 2400")
        self.assert_exit(session, 20)


if __name__ == "__main__":
    unittest.main()
