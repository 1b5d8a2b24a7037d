"""The wall clock of the runs: the real one, or one moved by libfaketime."""

from __future__ import annotations

import datetime
import os

from .base import TEST_TIME_VARIABLE, TIME_FORMAT


def _real_now() -> datetime.datetime:
    return datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)


def _clock_offset() -> datetime.timedelta | None:
    """How far KORVEX_TEST_TIME moves the runs' clock from the real one, or
    None when it is unset."""
    chosen = os.environ.get(TEST_TIME_VARIABLE, "")
    if not chosen:
        return None
    try:
        moment = datetime.datetime.strptime(chosen, TIME_FORMAT)
    except ValueError:
        raise SystemExit(f"{TEST_TIME_VARIABLE}={chosen!r} is not YYYY-MM-DD HH:MM:SS") from None
    return moment - _real_now()


_TEST_TIME_OFFSET = _clock_offset()
CLOCK_OFFSET = _TEST_TIME_OFFSET or datetime.timedelta(0)


def now() -> datetime.datetime:
    """The wall clock as a run on the shared clock sees it (TZ=UTC), to the
    second: the real one, moved by KORVEX_TEST_TIME."""
    return (_real_now() + CLOCK_OFFSET).replace(microsecond=0)


def faked_at(moment: datetime.datetime) -> str:
    """The FAKETIME setting that starts a run's clock at `moment`."""
    return "@" + moment.strftime(TIME_FORMAT)


def faked_today(clock: str) -> str:
    """The FAKETIME setting that starts a run's clock at a time of day
    ("HH:MM:SS") on the date the shared clock shows."""
    return "@" + now().strftime("%Y-%m-%d ") + clock
