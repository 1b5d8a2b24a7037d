"""How build/korvex waits: an idle KORVEX sleeps until something can change
(counted in times it was scheduled over a bounded run, not in wall time),
and it still shows every second of the clock and a ring at once."""

import os
import time
import unittest

from harness import DEFAULT_CONFIG, MAIN_STATUS_ROW, RING_TEXT, KorvexTestCase


def times_scheduled(pid: int) -> int:
    # The scheduler's count of the times the process got a processor: one
    # for each wake-up of a process that sleeps in poll.
    with open(f"/proc/{pid}/schedstat") as stat:
        return int(stat.read().split()[2])


class IdleWait(KorvexTestCase):

    def test_an_idle_korvex_wakes_about_once_a_second_not_hundreds_of_times(self):
        # With the screen saver set, its timers are read on every pass: they
        # may add a wake-up a second, no more.
        session = self.start_at_main_screen(config=dict(DEFAULT_CONFIG, ST="120"))
        session.wait_modem(b"ATZ\r\n")
        before = times_scheduled(session.pid)
        time.sleep(2.0)
        woken = times_scheduled(session.pid) - before
        # Two seconds hold at most two clock seconds and two timer seconds;
        # the old five-millisecond poll woke four hundred times.
        self.assertLess(woken, 25, f"scheduled {woken} times in two seconds of idling")

    def test_the_clock_shows_each_second_while_idle(self):
        session = self.start_at_main_screen()
        seen = set()
        deadline = time.monotonic() + 10
        while len(seen) < 3 and time.monotonic() < deadline:
            session.wait_regex(15, r"\[ \d\d:\d\d:\d\d \]")
            seen.add(session.text(15, 47, 12))
            time.sleep(0.05)
        self.assertGreaterEqual(len(seen), 3, f"clock texts seen: {sorted(seen)}")

    def test_a_ring_after_an_idle_spell_is_shown(self):
        session = self.start_at_main_screen()
        session.wait_modem(b"ATZ\r\n")
        time.sleep(1.5)  # an idle spell: the wait is at its longest
        session.modem.send(b"RING\r\n")
        session.wait_text(MAIN_STATUS_ROW, 27, RING_TEXT)


if __name__ == "__main__":
    unittest.main()
