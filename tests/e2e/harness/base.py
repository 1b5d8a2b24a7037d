"""The settings every part shares, and where the programs under test are."""

from __future__ import annotations

import os
import unittest


ROWS = 25
COLUMNS = 80
TIMEOUT = 15.0  # seconds: generous, a loaded CI machine must never trip it
FAKETIME_LIBRARY = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
LOCK_DIRECTORIES = ("/var/lock", "/run/lock")
TEST_TIME_VARIABLE = "KORVEX_TEST_TIME"
TIME_FORMAT = "%Y-%m-%d %H:%M:%S"

CR_LF = b"\r\n"


def korvex_binary() -> str:
    path = os.environ.get("KORVEX_BIN")
    if not path:
        here = os.path.dirname(os.path.abspath(__file__))
        path = os.path.join(here, "..", "..", "build", "korvex")
    return os.path.abspath(path)


def require_binary(case: unittest.TestCase) -> None:
    path = korvex_binary()
    if not os.access(path, os.X_OK):
        case.fail(f"no KORVEX binary at {path} (set KORVEX_BIN)")
