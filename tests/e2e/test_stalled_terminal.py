"""A terminal that stops reading (a frozen SSH session, a suspended terminal
program, a multiplexer's client on a slow link) never stops the node: calls
are answered meanwhile, and the screen is right as soon as reading resumes."""

import time
import unittest

import harness
from harness import (CR_LF, MAIN_STATUS_ROW, RING_TEXT, WAITING_TEXT, KorvexTestCase, main_screen_picture,
                     wait_picture)

INIT = b"ATZ" + CR_LF
ANSWER = b"ATA" + CR_LF


def stop_reading(session):
    """Nobody reads the terminal from now on: what KORVEX writes stays in the pty."""
    session._pump.stop()


def resume_reading(session):
    session._pump = harness._Pump(session._master, session._feed, session._lock)
    session._pump.start()


def written(session) -> int:
    """What KORVEX has written so far, by the kernel's count."""
    with open(f"/proc/{session.pid}/io") as counts:
        for line in counts:
            if line.startswith("wchar:"):
                return int(line.split()[1])
    raise AssertionError("no write count for KORVEX")


def fill_the_terminal(session) -> int:
    """Makes KORVEX draw the whole screen again and again (each window size
    change redraws it) until the pty takes no more: its writes stop while
    the redraws go on. Returns how many redraws were asked for."""
    redraws = 0
    still = 0
    last = written(session)
    while still < 8:
        if redraws > 400:
            raise AssertionError("the pty never filled up")
        redraws += 1
        session.resize(26 if redraws % 2 else 25, 80)
        time.sleep(0.05)
        now = written(session)
        still = still + 1 if now == last else 0
        last = now
    session.resize(25, 80)
    return redraws


class StalledTerminal(KorvexTestCase):

    def test_calls_are_answered_while_nobody_reads_and_the_screen_catches_up(self):
        session = self.start_at_main_screen()
        session.wait_modem(INIT)
        stop_reading(session)
        redraws = fill_the_terminal(session)
        # Forty more while it is full: none of them can be shown as asked.
        for more in range(40):
            session.resize(26 if more % 2 else 25, 80)
            time.sleep(0.02)
        session.resize(25, 80)

        # The line is served with the terminal full to the brim.
        session.modem.send(b"RING\r\nRING\r\n")
        session.wait_modem(INIT + ANSWER)
        session.modem.send(b"NO CARRIER\r\nRING\r\n")
        time.sleep(0.5)
        self.assertEqual(session.modem.received, INIT + ANSWER, "answered twice")

        resume_reading(session)
        wait_picture(session, main_screen_picture(status=RING_TEXT), "the ring on the screen once read again")
        # The frames the terminal never took were not kept for it: the latest
        # screen took their place.
        with session._lock:
            shown = bytes(session.output).count(b"\x1b[2J")
        self.assertLess(shown, redraws + 10, f"{shown} redraws shown of {redraws} + 40")

        # And it goes on as before.
        session.modem.send_line("NO CARRIER")
        session.wait_text(MAIN_STATUS_ROW, 30, WAITING_TEXT)

    def test_a_call_is_handed_to_the_bbs_while_nobody_reads(self):
        session = self.start_at_main_screen()
        session.wait_modem(INIT)
        stop_reading(session)
        fill_the_terminal(session)
        session.modem.send(b"RING\r\nRING\r\n")
        session.wait_modem(INIT + ANSWER)
        session.modem.send_line("CONNECT 2400")
        # KORVEX ends for the BBS without waiting for the terminal to read on.
        self.assert_exit(session, 20)
        self.assertEqual(session.read_file("BBSEXE.BAT"), b"RUNBBS 2400 -p1\r\n")
        self.assert_terminal_restored(session)
        self.assert_line_released(session)


if __name__ == "__main__":
    unittest.main()
