"""The bytes a terminal sends for the keys KORVEX reads."""

from __future__ import annotations



class Keys:
    ENTER = b"\r"
    UP = b"\x1b[A"
    DOWN = b"\x1b[B"
    RIGHT = b"\x1b[C"
    LEFT = b"\x1b[D"
    HOME = b"\x1b[H"
    END = b"\x1b[F"
    PGUP = b"\x1b[5~"
    PGDN = b"\x1b[6~"
    F1 = b"\x1bOP"
    CTRL_C = b"\x03"
    CTRL_D = b"\x04"

    @staticmethod
    def alt(letter: str) -> bytes:
        return b"\x1b" + letter.encode()


ESC_GAP = 0.15  # a lone Esc is told from a sequence after 50 ms of quiet
