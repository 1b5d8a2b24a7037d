"""The test case base: a run with the default configuration, and checks."""

from __future__ import annotations

import os
import unittest

from .base import TIMEOUT
from .korvex import Korvex
from .pictures import picture_differences


DEFAULT_CONFIG = {
    "CM": "1",
    "MI": "ATZ",
    "AS": "ATA",
    "MO": "ATH1",
    "MR": "ATH0",
    "BB": "RUNBBS",
    "CP": "-p",
    "RC": "2",
}


class KorvexTestCase(unittest.TestCase):
    maxDiff = None

    def run_korvex(self, *, config: dict[str, str] | list[str] | None = DEFAULT_CONFIG,
                   start: bool = True, **options) -> Korvex:
        """config None: no KORVEX.CFG at all."""
        session = Korvex(self, config=config, **options)
        if start:
            session.start()
        return session

    def start_at_main_screen(self, **options) -> Korvex:
        session = self.run_korvex(**options)
        session.wait_main_screen()
        return session

    def assert_exit(self, session: Korvex, code: int, timeout: float = TIMEOUT) -> None:
        actual = session.wait_exit(timeout)
        self.assertEqual(actual, code, f"exit code\n{session.dump()}")

    def assert_screen_starts_with(self, session: Korvex, lines: list[str | None]) -> None:
        """The first rows after an exit (None: any text but blanks). The
        last frame must stay as it was drawn, not scroll by what the program
        writes on its way out."""
        shown = [line.rstrip() for line in session.rows()]

        def fits(rows, expected):
            return all((want is None and got != "") or got == want
                       for got, want in zip(rows, expected))

        if not fits(shown, lines) and len(lines) > 1 and fits(shown, lines[1:]):
            self.fail(f"the last frame scrolled up by a row at exit\n{session.dump()}")
        self.assertTrue(fits(shown, lines), f"expected the rows {lines}\n{session.dump()}")

    def assert_picture_after_exit(self, session: Korvex, expected: ScreenPicture,
                                  what: str) -> None:
        differences = picture_differences(expected, session)
        if differences:
            shifted = {(row - 1, column): cell for (row, column), cell in expected.items()
                       if row > 1}
            if not picture_differences(shifted, session):
                self.fail(f"{what}: the last frame scrolled up by a row at exit\n"
                          + session.dump())
            self.fail(f"{what}\n{differences}\n{session.dump()}")

    def assert_terminal_restored(self, session: Korvex) -> None:
        self.assertEqual(session.terminal_modes(), session.termios_before,
                         "terminal modes after exit differ from those before the start")

    def assert_line_released(self, session: Korvex) -> None:
        assert session.modem is not None
        self.assertFalse(os.path.exists(session.modem.lock_file),
                         f"lock file {session.modem.lock_file} left behind")
