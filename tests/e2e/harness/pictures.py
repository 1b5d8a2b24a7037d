"""The main screen as laid out on 80 x 25, and pictures of the screen."""

from __future__ import annotations

import re
from typing import Iterable

from .base import COLUMNS, ROWS, TIMEOUT
from .screen import _to_cell, make_attr


TITLE_TEXT = "[ KORVEX V1.0 ]"
HINT_TEXT = "[ Alt-M > Menu ]"
WAITING_TEXT = "Waiting for Caller..."
RING_TEXT = "      Ring Detected!       "
MAIN_STATUS_ROW = 9
CLOCK_ROW, CLOCK_COLUMN = 15, 47
CLOCK_PATTERN = r"^\[ (\d\d):(\d\d):(\d\d) \]$"
BOX_LINES = ("┌── BBS ──┬── FAX ──┬── EVT ──┐",
             "│         │         │         │",
             "└─────────┴─────────┴─────────┘")
DOUBLE_FRAME = {"tl": "╔", "tr": "╗", "bl": "╚", "br": "╝", "v": "║", "h": "═"}

ScreenPicture = dict  # (row, column) -> (char, attr)


def framed_box(picture: ScreenPicture, top: int, left: int, height: int, width: int,
               fill: int, frame: int) -> None:
    bottom, right = top + height - 1, left + width - 1
    for row in range(top, bottom + 1):
        for column in range(left, right + 1):
            if (row, column) in ((top, left), (top, right), (bottom, left), (bottom, right)):
                char = DOUBLE_FRAME[("t" if row == top else "b") + ("l" if column == left else "r")]
                picture[row, column] = (char, frame)
            elif row in (top, bottom):
                picture[row, column] = (DOUBLE_FRAME["h"], frame)
            elif column in (left, right):
                picture[row, column] = (DOUBLE_FRAME["v"], frame)
            else:
                picture[row, column] = (" ", fill)


def put_text(picture: ScreenPicture, row: int, column: int, text: str, attr: int) -> None:
    for offset, char in enumerate(text):
        picture[row, column + offset] = (char, attr)


def shadow(picture: ScreenPicture, top: int, left: int, height: int, width: int) -> None:
    """Shadow kind 2 in dark grey on black: attributes only, one row below
    and two columns to the right."""
    cells = [(row, column) for row in range(top + 1, top + height + 1)
             for column in (left + width, left + width + 1)]
    cells += [(top + height, column) for column in range(left + 2, left + width + 2)]
    for row, column in cells:
        char, _ = picture.get((row, column), (" ", 0x07))
        picture[row, column] = (char, make_attr(8, 0))


def main_screen_picture(counters: tuple[str, str, str] = ("  0", "  0", "  0"),
                        status: str = WAITING_TEXT) -> ScreenPicture:
    """Every cell of the 80 x 25 main screen except the clock's digits."""
    yellow_on_blue, white_on_blue = make_attr(14, 1), make_attr(15, 1)
    picture: ScreenPicture = {(r, c): (" ", 0x07)
                              for r in range(1, ROWS + 1) for c in range(1, COLUMNS + 1)}
    framed_box(picture, 7, 20, 9, 41, yellow_on_blue, white_on_blue)
    put_text(picture, 7, 33, TITLE_TEXT, yellow_on_blue)
    put_text(picture, 15, 22, HINT_TEXT, yellow_on_blue)
    put_text(picture, CLOCK_ROW, CLOCK_COLUMN, "[ ", yellow_on_blue)
    put_text(picture, CLOCK_ROW, CLOCK_COLUMN + 10, " ]", yellow_on_blue)
    for offset, line in enumerate(BOX_LINES):
        put_text(picture, 11 + offset, 25, line, yellow_on_blue)
    for column, text in zip((29, 39, 49), counters):
        put_text(picture, 12, column, text, white_on_blue)
    status_column = 20 + 20 - len(status) // 2
    put_text(picture, MAIN_STATUS_ROW, status_column, status,
             make_attr(15, 1) | (0x80 if status == RING_TEXT else 0))
    shadow(picture, 7, 20, 9, 41)
    for column in range(CLOCK_COLUMN + 2, CLOCK_COLUMN + 10):
        del picture[CLOCK_ROW, column]
    return picture


def clock_seconds(session: "Korvex") -> int | None:
    """The time on the main window's clock in seconds of the day, or None."""
    match = re.fullmatch(CLOCK_PATTERN, session.text(CLOCK_ROW, CLOCK_COLUMN, 12))
    if not match:
        return None
    hours, minutes, seconds = (int(part) for part in match.groups())
    return hours * 3600 + minutes * 60 + seconds


def wait_clock_seconds(session: "Korvex", seconds: int, timeout: float = TIMEOUT) -> None:
    """Until the frame's clock has moved on by `seconds` from what it shows now."""
    session.wait_until(lambda: clock_seconds(session) is not None, "the clock on the frame")
    first = clock_seconds(session)
    session.wait_until(lambda: clock_seconds(session) is not None
                       and (clock_seconds(session) - first) % 86400 >= seconds,
                       f"{seconds} seconds on the frame's clock", timeout)


def picture_of(session: Korvex, skip: Iterable[tuple[int, int]] = ()) -> ScreenPicture:
    skipped = set(skip)
    return {place: (cell.char, cell.attr) for place, cell in session.cells().items()
            if place not in skipped}


CLOCK_DIGITS = [(CLOCK_ROW, c) for c in range(CLOCK_COLUMN + 2, CLOCK_COLUMN + 10)]


def picture_differences(expected: ScreenPicture, session: Korvex, limit: int = 30) -> str:
    """Empty when every expected cell shows; else a list of the differences."""
    cells = session.cells()
    wrong = []
    for (row, column), (char, attr) in sorted(expected.items()):
        cell = cells[row, column]
        if cell.char != char or cell.attr != attr:
            wrong.append(f"  row {row:2} col {column:2}: expected {char!r} {attr:02X}h, "
                         f"shown {cell.char!r} {cell.attr:02X}h")
    if not wrong:
        return ""
    more = f"\n  ... and {len(wrong) - limit} more" if len(wrong) > limit else ""
    return "\n".join(wrong[:limit]) + more


def wait_picture(session: Korvex, expected: ScreenPicture, what: str,
                 timeout: float = TIMEOUT) -> None:
    def shows() -> bool:
        buffer = session.screen.buffer
        for (row, column), (char, attr) in expected.items():
            cell = _to_cell(buffer[row - 1][column - 1])
            if cell.char != char or cell.attr != attr:
                return False
        return True

    try:
        session.wait_until(shows, what, timeout)
    except AssertionError as failure:
        raise AssertionError(f"{failure}\n{picture_differences(expected, session)}") from None
