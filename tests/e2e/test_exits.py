"""Ways out of the main screen by key and by signal, and what each leaves:
the exit code, the modem strings, the terminal modes, the line's lock."""

import signal
import termios
import unittest

from harness import (TITLE_TEXT, KorvexTestCase, Keys, check_log_header, now,
                     split_lines)

INIT, QUIT = b"ATZ\r\n", b"ATH0\r\n"


class KeyExits(KorvexTestCase):

    def test_alt_x_sends_quit_string_and_exits_0_with_thanks(self):
        earliest = now()
        session = self.start_at_main_screen()
        session.wait_modem(INIT)
        session.send(Keys.alt("x"))
        self.assert_exit(session, 0)
        self.assertEqual(session.modem.received, INIT + QUIT)
        self.assertNotIn(TITLE_TEXT, "".join(session.rows()), "the main window stayed")
        self.assertEqual(session.read_file("KORVEX.STS"), b"0\r\n0\r\n0\r\n")
        log = split_lines(session.read_file("KORVEX.LOG"))
        check_log_header(self, log, earliest, now())
        self.assertEqual(len(log), 3, "terminate writes no log line")
        self.assertFalse(session.has_file("BBSEXE.BAT"))
        self.assert_line_released(session)
        self.assert_terminal_restored(session)
        # De-initialising the driver puts the line's own modes back.
        self.assertEqual(termios.tcgetattr(session.modem.slave), session.modem.termios_before)
        self.assertTrue(session.cursor()[2], "the cursor is left hidden")
        # Closing the main window gave back the cleared screen; the two
        # lines go to its top left corner.
        self.assert_screen_starts_with(session, ["Thanks for using KORVEX V1.0...", None,
                                                 "", ""])

    def test_alt_l_exits_10_closing_the_main_window(self):
        session = self.start_at_main_screen()
        session.wait_modem(INIT)
        session.send(Keys.alt("l"))
        self.assert_exit(session, 10)
        self.assertNotIn(TITLE_TEXT, "".join(session.rows()), "the main window stayed")
        self.assertEqual(session.modem.received, INIT, "a local logon sends nothing")
        self.assertEqual(len(split_lines(session.read_file("KORVEX.LOG"))), 3)
        self.assertEqual(session.read_file("KORVEX.STS"), b"0\r\n0\r\n0\r\n")
        self.assert_line_released(session)
        self.assert_terminal_restored(session)
        self.assertTrue(session.cursor()[2], "the cursor is left hidden")

    def test_ctrl_c_ends_with_255_without_saving(self):
        session = self.start_at_main_screen(files={"KORVEX.STS": "4\r\n5\r\n6\r\n"})
        session.wait_modem(INIT)
        session.send(Keys.CTRL_C)
        self.assert_exit(session, 255)
        self.assertIsNotNone(session.find("^C"), session.dump())
        self.assertEqual(session.modem.received, INIT, "nothing more is sent on a break")
        self.assertEqual(session.read_file("KORVEX.STS"), b"4\r\n5\r\n6\r\n")
        self.assert_line_released(session)
        self.assert_terminal_restored(session)


class SignalExits(KorvexTestCase):

    def test_signal_restores_the_terminal_and_removes_the_lock(self):
        for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(signal=signal.Signals(number).name):
                session = self.start_at_main_screen()
                session.wait_modem(INIT)
                with open(session.modem.lock_file, "rb") as lock:
                    self.assertEqual(int(lock.read()), session.pid)
                self.assertNotEqual(session.terminal_modes(), session.termios_before,
                                    "the terminal was not in raw mode")
                session.signal(number)
                session.wait_exit()
                self.assert_terminal_restored(session)
                self.assert_line_released(session)


if __name__ == "__main__":
    unittest.main()
