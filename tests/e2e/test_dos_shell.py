"""Drop to DOS: the shell inside KORVEX's screen, commands whose output lands
on that screen, a program that reads the keyboard, and EXIT."""

import os
import re
import unittest

from harness import (ROWS, KorvexTestCase, Keys, descendants, main_screen_picture, picture_of,
                     wait_picture)
from test_local_menu import menu_picture, open_menu

BANNER = r"^Type EXIT to return to KORVEX \d+K available\.\.\.$"


def banner_rows(session):
    return [number for number, line in enumerate(session.rows(), start=1)
            if re.match(BANNER, line.rstrip())]


class DosShell(KorvexTestCase):

    def open_shell(self, session):
        open_menu(session)
        session.send(b"d")
        session.wait_until(lambda: re.match(BANNER, session._text(1).rstrip()) is not None,
                           "the shell's banner on row 1")
        session.wait_until(lambda: session._text(2).rstrip().endswith(">"),
                           "the directory prompt on row 2")
        return session.row(2).rstrip()

    def wait_new_prompt_below(self, session, row):
        """Until a banner stands below `row` with a directory prompt under it."""
        def prompt_below():
            lines = [session._text(r).rstrip() for r in range(1, ROWS + 1)]
            return any(re.match(BANNER, lines[r - 1]) and r < ROWS and lines[r].endswith(">")
                       for r in range(row + 1, ROWS))
        session.wait_until(prompt_below, f"a new prompt below row {row}")

    def test_resized_terminal_is_drawn_afresh_on_the_main_screen_and_at_the_prompt(self):
        # A terminal that changes size may wrap, cut or clear what it shows;
        # here it forgets all of it, and the whole screen must come again,
        # in the main loop and while the prompt waits for a key.
        def forget_and_resize(rows, columns):
            with session._lock:
                session.screen.reset()
            session.resize(rows, columns)

        session = self.start_at_main_screen()
        wait_picture(session, main_screen_picture(), "the main screen")
        forget_and_resize(30, 100)
        wait_picture(session, main_screen_picture(), "the main screen drawn again after the resize")
        self.open_shell(session)
        shell = picture_of(session)
        forget_and_resize(25, 80)
        wait_picture(session, shell, "the shell's prompt drawn again after the resize")

    def test_shell_shows_banner_and_directory_prompt_on_a_cleared_screen(self):
        session = self.start_at_main_screen()
        prompt = self.open_shell(session)
        self.assertGreater(len(prompt), 1, "an empty directory in the prompt")
        for number, line in enumerate(session.rows()[2:], start=3):
            self.assertEqual(line.strip(), "", f"row {number} of the shell's screen")
        row, column, visible = session.cursor()
        self.assertEqual((row, column), (2, len(prompt) + 1), "cursor after the prompt")
        self.assertTrue(visible, "the cursor is hidden in the shell")
        self.assertEqual(session.cell(1, 1).attr, 0x07)

    def test_echo_prints_its_line_under_the_prompt(self):
        session = self.start_at_main_screen()
        prompt = self.open_shell(session)
        session.send(b"echo hello\r")
        session.wait_text(2, 1, prompt + "echo hello")
        session.wait_text(3, 1, "hello ")
        self.assertEqual(session.row(3).rstrip(), "hello")
        self.wait_new_prompt_below(session, 3)

    def test_long_listing_scrolls_the_screen_as_one(self):
        files = {f"f{n:02}": b"" for n in range(40)}
        session = self.start_at_main_screen(files=files)
        self.open_shell(session)
        session.send(b"ls -l\r")

        def listing_done():
            lines = [session._text(r).rstrip() for r in range(1, ROWS + 1)]
            last = next((r for r, line in enumerate(lines, 1) if line.endswith(" f39")), None)
            return last is not None and any(re.match(BANNER, lines[r - 1])
                                            for r in range(last + 1, ROWS + 1))
        session.wait_until(listing_done, "the end of the listing and a new prompt")

        rows = session.rows()
        numbers = [int(m.group(1)) for line in rows
                   if (m := re.search(r" f(\d\d)$", line.rstrip()))]
        self.assertEqual(numbers, list(range(numbers[0], 40)),
                         "file lines missing, doubled or out of order:\n" + session.dump())
        self.assertGreaterEqual(len(numbers), 15, session.dump())
        for line in rows:
            if re.search(r" f\d\d$", line.rstrip()):
                self.assertRegex(line.rstrip(), r"^-\S{9}\S*\s+\d+\s+\S+\s+\S+\s+0 .* f\d\d$")
        self.assertIsNone(re.match(BANNER, rows[0].rstrip()),
                          "the first banner did not scroll away")
        last_file = max(r for r, line in enumerate(rows, 1) if line.rstrip().endswith(" f39"))
        banner = banner_rows(session)[-1]
        self.assertIn(banner - last_file, (1, 2), "the prompt does not follow the listing")
        self.assertTrue(rows[banner].rstrip().endswith(">"))

    def test_program_reading_the_keyboard_gets_the_typed_line(self):
        session = self.start_at_main_screen()
        self.open_shell(session)
        session.send(b"cat\r")
        session.wait_until(lambda: any(name == "cat" for _, name in descendants(session.pid)),
                           "cat to run")
        session.send(b"typed line\r")
        session.wait_until(lambda: [session._text(r).rstrip() for r in (3, 4)]
                           == ["typed line", "typed line"],
                           "the echoed line and cat's copy of it on rows 3 and 4")
        session.send(Keys.CTRL_D)
        self.wait_new_prompt_below(session, 4)
        self.assertFalse(any(name == "cat" for _, name in descendants(session.pid)))

    def test_exit_returns_to_the_menu_with_the_screen_restored(self):
        session = self.start_at_main_screen()
        session.wait_modem(b"ATZ\r\n")
        self.open_shell(session)
        session.send(b"echo hello\r")
        self.wait_new_prompt_below(session, 3)
        session.send(b"  ExIt  \r")
        # The hot key D left the bar on item 3.
        wait_picture(session, menu_picture(bar=3), "the menu back after EXIT")
        self.assertFalse(session.cursor()[2], "the cursor is still shown")
        self.assertEqual(descendants(session.pid), [], "EXIT ran a program")
        session.send_esc()
        session.wait_modem(b"ATZ\r\nATH1\r\nATZ\r\n")
        session.send(Keys.alt("x"))
        self.assert_exit(session, 0)
        # The directory is KORVEX's own again: the status file is saved there.
        self.assertEqual(session.read_file("KORVEX.STS"), b"0\r\n0\r\n0\r\n")

    def test_directory_changed_at_the_prompt_holds_until_exit(self):
        session = self.start_at_main_screen()
        prompt = self.open_shell(session)
        session.send(b"mkdir elsewhere && cd elsewhere\r")
        session.wait_until(lambda: any(line.rstrip() == prompt[:-1] + "/elsewhere>"
                                       for line in session.rows()),
                           "the next prompt in the new directory")
        session.send(b"exit\r")
        session.wait_text(9, 32, "View Activity Log")
        session.send_esc()
        session.send(Keys.alt("x"))
        self.assert_exit(session, 0)
        # EXIT went back: the status file is saved in KORVEX's own directory.
        self.assertEqual(session.read_file("KORVEX.STS"), b"0\r\n0\r\n0\r\n")
        self.assertFalse(os.path.exists(session.path("elsewhere/KORVEX.STS")))

    def test_modem_lines_wait_while_the_shell_runs(self):
        session = self.start_at_main_screen()
        self.open_shell(session)
        session.modem.send_line("CONNECT 2400")
        session.send(b"echo waiting\r")
        self.wait_new_prompt_below(session, 3)
        self.assertTrue(session.running(), "a call was handled inside the shell")
        session.send(b"exit\r")
        session.wait_text(9, 32, "View Activity Log")
        session.send_esc()
        # Back in the main loop, the waiting CONNECT line is read.
        self.assert_exit(session, 20)
        self.assertEqual(session.read_file("BBSEXE.BAT"), b"RUNBBS 2400 -p1\r\n")


if __name__ == "__main__":
    unittest.main()
