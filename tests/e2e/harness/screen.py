"""The terminal as pyte reads it back: cells with CGA attributes."""

from __future__ import annotations

from collections import namedtuple
from dataclasses import dataclass
from typing import Callable

import pyte
from pyte import graphics as sgr


def make_attr(foreground: int, background: int) -> int:
    return (background * 16 + foreground) & 0xFF


# ANSI colour order (black, red, green, yellow, blue, magenta, cyan, white)
# mapped to the CGA order (black, blue, green, cyan, red, magenta, brown, grey).
_ANSI_TO_CGA = (0, 4, 2, 6, 1, 5, 3, 7)
_CGA_RGB = (
    (0x00, 0x00, 0x00), (0x00, 0x00, 0xAA), (0x00, 0xAA, 0x00), (0x00, 0xAA, 0xAA),
    (0xAA, 0x00, 0x00), (0xAA, 0x00, 0xAA), (0xAA, 0x55, 0x00), (0xAA, 0xAA, 0xAA),
    (0x55, 0x55, 0x55), (0x55, 0x55, 0xFF), (0x55, 0xFF, 0x55), (0x55, 0xFF, 0xFF),
    (0xFF, 0x55, 0x55), (0xFF, 0x55, 0xFF), (0xFF, 0xFF, 0x55), (0xFF, 0xFF, 0xFF),
)


def _nearest_cga(red: int, green: int, blue: int) -> int:
    return min(range(16), key=lambda i: (_CGA_RGB[i][0] - red) ** 2
               + (_CGA_RGB[i][1] - green) ** 2 + (_CGA_RGB[i][2] - blue) ** 2)


def _xterm256_to_cga(index: int) -> int:
    if index < 8:
        return _ANSI_TO_CGA[index]
    if index < 16:
        return 8 + _ANSI_TO_CGA[index - 8]
    rgb = sgr.FG_BG_256[index]
    return _nearest_cga(*rgb)


# pyte's cell with what pyte 0.8 leaves out: blink, and the colours as CGA
# numbers (so that yellow and brown, or dark grey and black, differ).
_CellBase = namedtuple("_CellBase", [
    "data", "fg", "bg", "bold", "italics", "underscore", "strikethrough",
    "reverse", "blink", "fg_index", "bg_index"])


class _Char(_CellBase):
    __slots__ = ()

    def __new__(cls, data, fg="default", bg="default", bold=False, italics=False,
                underscore=False, strikethrough=False, reverse=False, blink=False,
                fg_index=None, bg_index=None):
        return super().__new__(cls, data, fg, bg, bold, italics, underscore,
                               strikethrough, reverse, blink, fg_index, bg_index)


@dataclass(frozen=True)
class Cell:
    """One screen cell: its character and its colours as the CGA numbers
    0 to 15 (the terminal's default colours count as light grey on black),
    plus pyte's own colour names and flags."""
    char: str
    fg: int
    bg: int
    blink: bool
    bold: bool
    fg_name: str
    bg_name: str

    @property
    def attr(self) -> int:
        """The attribute byte that shows this way: background x 16 +
        foreground, bit 7 for blink."""
        return (0x80 if self.blink else 0) | ((self.bg & 7) << 4) | self.fg


class _Screen(pyte.Screen):
    """A pyte screen that also keeps blink and exact CGA colours, and answers
    terminal queries through `reply`."""

    def __init__(self, columns: int, lines: int, reply: Callable[[bytes], None]):
        self._reply = reply
        super().__init__(columns, lines)

    @property
    def default_char(self):
        return _Char(data=" ", reverse=pyte.modes.DECSCNM in self.mode)

    def reset(self):
        super().reset()
        self.cursor.attrs = self.default_char

    def write_process_input(self, data: str) -> None:
        self._reply(data.encode())

    def select_graphic_rendition(self, *attrs, private=False):
        if private:
            return
        current = self.cursor.attrs
        if not attrs:
            attrs = (0,)
        changes: dict = {}
        params = list(attrs)
        i = 0
        while i < len(params):
            code = params[i]
            i += 1
            if code == 0:
                changes.update(self.default_char._asdict())
                changes.pop("data")
            elif code == 1:
                changes["bold"] = True
            elif code == 22:
                changes["bold"] = False
            elif code in (5, 6):
                changes["blink"] = True
            elif code == 25:
                changes["blink"] = False
            elif code == 7:
                changes["reverse"] = True
            elif code == 27:
                changes["reverse"] = False
            elif code in sgr.TEXT:
                name = sgr.TEXT[code]
                changes[name[1:]] = name.startswith("+")
            elif 30 <= code <= 37:
                changes.update(fg=sgr.FG_ANSI[code], fg_index=_ANSI_TO_CGA[code - 30])
            elif code == 39:
                changes.update(fg="default", fg_index=None)
            elif 40 <= code <= 47:
                changes.update(bg=sgr.BG_ANSI[code], bg_index=_ANSI_TO_CGA[code - 40])
            elif code == 49:
                changes.update(bg="default", bg_index=None)
            elif 90 <= code <= 97:
                changes.update(fg=sgr.FG_AIXTERM[code], fg_index=8 + _ANSI_TO_CGA[code - 90])
            elif 100 <= code <= 107:
                changes.update(bg=sgr.BG_AIXTERM[code], bg_index=8 + _ANSI_TO_CGA[code - 100])
            elif code in (38, 48) and i < len(params):
                kind = params[i]
                i += 1
                index = None
                if kind == 5 and i < len(params):
                    index = _xterm256_to_cga(params[i])
                    i += 1
                elif kind == 2 and i + 2 < len(params):
                    index = _nearest_cga(params[i], params[i + 1], params[i + 2])
                    i += 3
                if index is not None:
                    name = "%02x%02x%02x" % _CGA_RGB[index]
                    if code == 38:
                        changes.update(fg=name, fg_index=index)
                    else:
                        changes.update(bg=name, bg_index=index)
        self.cursor.attrs = current._replace(**changes)


def _to_cell(char: _Char) -> Cell:
    fg = 7 if char.fg_index is None else char.fg_index
    bg = 0 if char.bg_index is None else char.bg_index
    if char.reverse:
        fg, bg = bg, fg
    return Cell(char.data or " ", fg, bg, char.blink, char.bold, char.fg, char.bg)
