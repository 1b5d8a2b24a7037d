"""Calls on the modem line: rings answered on ring RC, BBS and fax callers
told apart by the CONNECT line, and what each hand-off leaves behind."""

import os
import random
import re
import sys
import tempfile
import unittest

from harness import (CR_LF, DEFAULT_CONFIG, MAIN_STATUS_ROW, RING_TEXT, STAMP, TITLE_TEXT,
                     WAITING_TEXT, KorvexTestCase, assert_stamp_within, check_log_header,
                     now, split_lines, wait_clock_seconds)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from sync_order import LOG_VARIABLE, assert_synced_before_replacing, shim_library  # noqa: E402

INIT = b"ATZ" + CR_LF
ANSWER = b"ATA" + CR_LF


def ring_then_hang_up(session, lines):
    """Sends the lines (at least one a real RING), waits until the ring text
    shows, then ends with NO CARRIER and waits for the waiting text: every
    line before it has then been judged."""
    for line in lines:
        session.modem.send_line(line)
    session.wait_text(MAIN_STATUS_ROW, 27, RING_TEXT)
    session.modem.send_line("NO CARRIER")
    session.wait_text(MAIN_STATUS_ROW, 30, WAITING_TEXT)


class Rings(KorvexTestCase):

    def test_answer_string_is_sent_on_ring_rc_only(self):
        cases = [
            # (RC, lines before NO CARRIER, answer strings expected)
            ("2", ["RING"], 0),
            ("2", ["RING", "RING"], 1),
            ("2", ["RING", "RING", "RING", "RING"], 1),
            ("1", ["RING"], 1),
            ("0", ["RING", "RING", "RING"], 0),
            ("-1", ["RING", "RING"], 0),
            # RING must be the whole line, in capitals.
            ("2", ["RING 2", "ring", "RING"], 0),
            # Runs of CR and LF end a line once and then only empty lines.
            ("2", ["RING\r\n\r", "\nRING"], 1),
        ]
        for rings, lines, answers in cases:
            with self.subTest(RC=rings, lines=lines):
                session = self.start_at_main_screen(config=dict(DEFAULT_CONFIG, RC=rings))
                session.wait_modem(INIT)
                ring_then_hang_up(session, lines)
                self.assertEqual(session.modem.received, INIT + ANSWER * answers)

    def test_no_carrier_resets_the_ring_count(self):
        session = self.start_at_main_screen()
        session.wait_modem(INIT)
        ring_then_hang_up(session, ["RING"])
        ring_then_hang_up(session, ["RING"])
        self.assertEqual(session.modem.received, INIT, "rings counted across NO CARRIER")
        for _ in range(2):
            session.modem.send_line("RING")
        session.wait_modem(INIT + ANSWER)

    def test_ring_text_stays_after_answer_until_no_carrier(self):
        session = self.start_at_main_screen()
        session.modem.send(b"RING\r\nRING\r\n")
        session.wait_modem(INIT + ANSWER)
        session.modem.send(b"OK\r\nRING\r\n")
        session.wait_text(MAIN_STATUS_ROW, 27, RING_TEXT)
        # Still there two seconds later by the frame's clock.
        wait_clock_seconds(session, 2)
        self.assertEqual(session.text(MAIN_STATUS_ROW, 27, len(RING_TEXT)), RING_TEXT)
        self.assertEqual(session.modem.received, INIT + ANSWER, "answered twice")


class BbsCalls(KorvexTestCase):

    def check_call_log(self, session, kind, line, earliest, latest):
        log = split_lines(session.read_file("KORVEX.LOG"))
        check_log_header(self, log, earliest, latest)
        self.assertEqual(len(log), 4, f"log lines: {log}")
        match = re.fullmatch(STAMP + " Incoming " + kind + " Call! (.*)", log[3])
        self.assertIsNotNone(match, f"call line {log[3]!r}")
        assert_stamp_within(self, match.group(1), match.group(2), earliest, latest)
        self.assertEqual(match.group(3), line, "the CONNECT line is not repeated as received")

    def test_connect_line_ends_with_code_20_and_writes_bbsexe_bat(self):
        cases = [
            # (settings, CONNECT line, BBSEXE.BAT)
            ({}, "CONNECT 2400", b"RUNBBS 2400 -p1\r\n"),
            ({}, "CONNECT 9600/ARQ", b"RUNBBS 9600 -p1\r\n"),
            ({}, "CONNECT 14400", b"RUNBBS 14400 -p1\r\n"),
            ({}, "CONNECT 115200", b"RUNBBS 115200 -p1\r\n"),
            ({}, "CONNECT 12000", b"RUNBBS 1200 -p1\r\n"),
            ({}, "CONNECT", b"RUNBBS C -p1\r\n"),
            ({}, "CONNECT 150", b"RUNBBS  -p1\r\n"),
            ({}, "CONNECT fax", b"RUNBBS  -p1\r\n"),
            # Only letters and digits of the line reach the batch file.
            ({}, "CONNECT 24;x00", b"RUNBBS 24 -p1\r\n"),
            ({}, "CONNECT `rm`00", b"RUNBBS  -p1\r\n"),
            ({"BB": "RUNBBS ", "CP": "/P:"}, "CONNECT 2400", b"RUNBBS  2400 /P:1\r\n"),
            ({"BB": "", "CP": ""}, "CONNECT 2400", b" 2400 1\r\n"),
        ]
        for settings, line, batch in cases:
            with self.subTest(line=line, settings=settings):
                earliest = now()
                session = self.start_at_main_screen(config=dict(DEFAULT_CONFIG, **settings))
                session.wait_modem(INIT)
                session.modem.send_line(line)
                self.assert_exit(session, 20)
                latest = now()
                self.assertEqual(session.read_file("BBSEXE.BAT"), batch)
                self.check_call_log(session, "BBS", line, earliest, latest)
                self.assertEqual(session.read_file("KORVEX.STS"), b"1\r\n0\r\n0\r\n")
                # A hand-off leaves the line to the BBS: no quit string.
                self.assertEqual(session.modem.received, INIT)
                self.assert_line_released(session)
                self.assert_terminal_restored(session)

    def test_call_answered_on_second_ring_then_handed_off(self):
        earliest = now()
        session = self.start_at_main_screen()
        session.modem.send(b"RING\r\n")
        session.wait_text(MAIN_STATUS_ROW, 27, RING_TEXT)
        session.modem.send(b"RING\r\n")
        session.wait_modem(INIT + ANSWER)
        session.modem.send(b"\r\nCONNECT 2400\r\n")
        self.assert_exit(session, 20)
        self.assertEqual(session.read_file("BBSEXE.BAT"), b"RUNBBS 2400 -p1\r\n")
        self.check_call_log(session, "BBS", "CONNECT 2400", earliest, now())
        self.assertEqual(session.modem.received, INIT + ANSWER)
        # The main window is closed before the hand-off.
        self.assertNotIn(TITLE_TEXT, "".join(session.rows()))

    def test_status_and_batch_file_are_synced_before_they_replace_the_old_ones(self):
        notes = os.path.join(self.enterContext(tempfile.TemporaryDirectory()), "sync-order")
        session = self.start_at_main_screen(
            files={"KORVEX.STS": "5\r\n7\r\n9\r\n", "BBSEXE.BAT": "OLD\r\n"},
            preload=[shim_library(self)], env={LOG_VARIABLE: notes})
        session.wait_modem(INIT)
        session.modem.send_line("CONNECT 2400")
        self.assert_exit(session, 20)
        self.assertEqual(session.read_file("KORVEX.STS"), b"6\r\n7\r\n9\r\n")
        self.assertEqual(session.read_file("BBSEXE.BAT"), b"RUNBBS 2400 -p1\r\n")
        for name in ("KORVEX.STS", "BBSEXE.BAT"):
            with self.subTest(name):
                assert_synced_before_replacing(self, notes, name)

    def test_existing_log_and_status_are_continued(self):
        events = "Nightly,03:30,50\r\n"
        session = self.start_at_main_screen(
            faketime="@2026-12-22 10:00:00",
            files={"KORVEX.EVT": events,
                   "KORVEX.LOG": "earlier line\r\n",
                   "KORVEX.STS": "5\r\n7\r\n9\r\n12-22-26\r\n"})
        session.wait_text(12, 29, "  5")
        session.wait_text(12, 39, "  7")
        session.wait_text(12, 49, "  9")
        session.modem.send_line("CONNECT 2400")
        self.assert_exit(session, 20)
        log = split_lines(session.read_file("KORVEX.LOG"))
        self.assertEqual(len(log), 2, f"log lines: {log}")
        self.assertEqual(log[0], "earlier line")
        self.assertRegex(log[1], r"^12-22-26 10:00:\d\d Incoming BBS Call! CONNECT 2400$")
        self.assertEqual(session.read_file("KORVEX.STS"), b"6\r\n7\r\n9\r\n12-22-26\r\n")

    def test_counter_wraps_to_minus_32768(self):
        session = self.start_at_main_screen(files={"KORVEX.STS": "32767\r\n0\r\n0\r\n"})
        session.modem.send_line("CONNECT 2400")
        self.assert_exit(session, 20)
        self.assertEqual(session.read_file("KORVEX.STS"), b"-32768\r\n0\r\n0\r\n")

    def test_noise_and_overlong_lines_on_the_line_are_survived(self):
        noise = bytes(random.Random(7).randrange(256) for _ in range(4000))
        session = self.start_at_main_screen()
        session.wait_modem(INIT)
        session.modem.send(noise.replace(b"\r", b"").replace(b"\n", b"") + CR_LF)
        session.modem.send(b"OK" * 2000 + CR_LF)
        session.modem.send(b"\x00\x00RING\x00" + CR_LF)
        session.modem.send(CR_LF + b"CONNECT 2400" + CR_LF)
        self.assert_exit(session, 20)
        self.assertEqual(session.read_file("BBSEXE.BAT"), b"RUNBBS 2400 -p1\r\n")


class FaxCalls(KorvexTestCase):

    def test_connect_line_with_fax_ends_with_code_30_leaving_bbsexe_bat(self):
        for line in ("CONNECT 9600/FAX", "CONNECT FAX", "CONNECT 2400/FAX/ECM"):
            with self.subTest(line=line):
                earliest = now()
                session = self.start_at_main_screen(files={"BBSEXE.BAT": b"OLD CALL 2400\r\n"})
                session.wait_modem(INIT)
                session.modem.send_line(line)
                self.assert_exit(session, 30)
                latest = now()
                self.assertEqual(session.read_file("BBSEXE.BAT"), b"OLD CALL 2400\r\n")
                log = split_lines(session.read_file("KORVEX.LOG"))
                check_log_header(self, log, earliest, latest)
                self.assertEqual(len(log), 4, f"log lines: {log}")
                match = re.fullmatch(STAMP + " Incoming Fax Call! (.*)", log[3])
                self.assertIsNotNone(match, f"call line {log[3]!r}")
                assert_stamp_within(self, match.group(1), match.group(2), earliest, latest)
                self.assertEqual(match.group(3), line)
                self.assertEqual(session.read_file("KORVEX.STS"), b"0\r\n1\r\n0\r\n")
                self.assertEqual(session.modem.received, INIT)
                self.assert_line_released(session)
                self.assert_terminal_restored(session)

    def test_fax_call_without_earlier_bbsexe_bat_writes_none(self):
        session = self.start_at_main_screen()
        session.modem.send_line("CONNECT 9600/FAX")
        self.assert_exit(session, 30)
        self.assertFalse(session.has_file("BBSEXE.BAT"))


if __name__ == "__main__":
    unittest.main()
