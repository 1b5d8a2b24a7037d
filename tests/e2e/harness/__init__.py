"""Runs build/korvex on a pseudo terminal, reads its screen through pyte and
drives its modem line from a second pseudo terminal.

Each `Korvex` session gets a fresh temporary directory, a terminal of 80 x 25
and, when asked, a scripted modem whose slave side is linked as COM1 there.
Everything that can change (screen, modem bytes, process state) is awaited by
polling with a deadline; nothing sleeps to let the program catch up.

KORVEX_TEST_TIME ("YYYY-MM-DD HH:MM:SS") moves the wall clock of every run,
through libfaketime, to that moment as of this module's import, running on
at the real rate from there; unset, the runs see the real clock. `now()`
follows the same clock, so what a test compares with a time stamp agrees
with what the program saw.

The harness is a package of modules, one concern each (base, clock,
screen, keys, modem, korvex, pictures, files, processes, case); every
name stays importable from `harness` itself.
"""

from .base import (
    COLUMNS, CR_LF, FAKETIME_LIBRARY, LOCK_DIRECTORIES, ROWS, TEST_TIME_VARIABLE, TIMEOUT,
    TIME_FORMAT, korvex_binary, require_binary)
from .clock import (
    CLOCK_OFFSET, _TEST_TIME_OFFSET, _clock_offset, _real_now, faked_at, faked_today, now)
from .screen import (
    Cell, _ANSI_TO_CGA, _CGA_RGB, _CellBase, _Char, _Screen, _nearest_cga, _to_cell,
    _xterm256_to_cga, make_attr)
from .keys import (ESC_GAP, Keys)
from .modem import (Modem, _Pump, _lock_pid, lock_file_for, write_lock)
from .korvex import (Korvex, ProgramEnded)
from .pictures import (
    BOX_LINES, CLOCK_COLUMN, CLOCK_DIGITS, CLOCK_PATTERN, CLOCK_ROW, DOUBLE_FRAME, HINT_TEXT,
    MAIN_STATUS_ROW, RING_TEXT, ScreenPicture, TITLE_TEXT, WAITING_TEXT, clock_seconds, framed_box,
    main_screen_picture, picture_differences, picture_of, put_text, shadow, wait_clock_seconds,
    wait_picture)
from .files import (LOG_RULE, STAMP, assert_stamp_within, check_log_header, split_lines, stamp_time)
from .processes import (descendants)
from .case import (DEFAULT_CONFIG, KorvexTestCase)
