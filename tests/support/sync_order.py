"""Reads what tests/support/sync_order_shim.c noted of a run: the writes,
syncs and renames in their order, and tells whether each file that replaced
another was synced after its last write and before the rename."""

from __future__ import annotations

import os
import unittest

SHIM_VARIABLE = "SYNC_ORDER_SHIM"  # the built shim, set by the tests' CMake
LOG_VARIABLE = "SYNC_ORDER_LOG"


def shim_library(case: unittest.TestCase) -> str:
    path = os.environ.get(SHIM_VARIABLE, "")
    if not path or not os.path.exists(path):
        case.fail(f"no sync order shim at {path!r} (set {SHIM_VARIABLE})")
    return path


def read_events(log: str) -> list[tuple[str, str, str, str]]:
    """(pid, verb, path, new path or "") in the order they happened."""
    events = []
    with open(log, encoding="utf-8", errors="replace") as notes:
        for line in notes:
            fields = line.rstrip("\n").split("\t")
            pid, verb, path = fields[:3]
            events.append((pid, verb, os.path.normpath(path),
                           os.path.normpath(fields[3]) if len(fields) > 3 else ""))
    return events


def assert_synced_before_replacing(case: unittest.TestCase, log: str, name: str) -> None:
    """Every rename onto a file called `name` moved a file that the same
    process had synced after its last write: its data is on the disk before
    it takes the old file's place. At least one such rename must be there."""
    events = read_events(log)
    renames = [i for i, (_, verb, _, to) in enumerate(events)
               if verb == "rename" and os.path.basename(to) == name]
    case.assertTrue(renames, f"nothing was renamed to {name}: {events}")
    for at in renames:
        pid, _, source, _ = events[at]
        before = [(verb, i) for i, (who, verb, path, _) in enumerate(events[:at])
                  if who == pid and path == source and verb in ("write", "fsync")]
        last_write = max((i for verb, i in before if verb == "write"), default=-1)
        synced = [i for verb, i in before if verb == "fsync" and i > last_write]
        case.assertTrue(synced, f"{source} became {name} without an fsync after its last write: "
                                f"{[events[i] for _, i in before] + [events[at]]}")
