"""What KORVEX writes: the lines of its files and their time stamps."""

from __future__ import annotations

import datetime
import re
import unittest


LOG_RULE = "=" * 60
STAMP = r"(\d\d-\d\d-\d\d) (\d\d:\d\d:\d\d)"


def split_lines(content: bytes) -> list[str]:
    """The CR LF lines of a file; fails on a bare LF or CR or a missing end."""
    text = content.decode("latin-1")
    assert text.endswith("\r\n") or text == "", f"no CR LF at the end: {content!r}"
    lines = text.split("\r\n")[:-1] if text else []
    for line in lines:
        assert "\r" not in line and "\n" not in line, f"a bare CR or LF in {content!r}"
    return lines


def stamp_time(date: str, clock: str) -> datetime.datetime:
    return datetime.datetime.strptime(f"{date} {clock}", "%m-%d-%y %H:%M:%S")


def assert_stamp_within(case: unittest.TestCase, date: str, clock: str,
                        earliest: datetime.datetime, latest: datetime.datetime) -> None:
    moment = stamp_time(date, clock)
    case.assertTrue(earliest - datetime.timedelta(seconds=1) <= moment
                    <= latest + datetime.timedelta(seconds=1),
                    f"time stamp {date} {clock} not within {earliest} .. {latest}")


def check_log_header(case: unittest.TestCase, lines: list[str],
                     earliest: datetime.datetime, latest: datetime.datetime) -> None:
    case.assertGreaterEqual(len(lines), 3, f"log too short: {lines}")
    case.assertEqual(lines[0], LOG_RULE)
    match = re.fullmatch(r"           \*\*\* LOG STARTED " + STAMP + r" \*\*\*", lines[1])
    case.assertIsNotNone(match, f"log header line: {lines[1]!r}")
    assert_stamp_within(case, match.group(1), match.group(2), earliest, latest)
    case.assertEqual(lines[2], LOG_RULE)
