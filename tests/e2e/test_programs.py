"""Programs run from the command shell: their colours, what they inherit
(descriptors, signal dispositions), that none outlives KORVEX, and Ctrl-C
at the prompt."""

import os
import re
import signal
import time
import unittest

from harness import ROWS, KorvexTestCase, Keys, descendants

BANNER = r"^Type EXIT to return to KORVEX \d+K available\.\.\.$"


def open_shell(session) -> str:
    session.send(Keys.alt("m"))
    session.wait_text(9, 32, "View Activity Log")
    session.send(b"d")
    session.wait_until(lambda: re.match(BANNER, session._text(1).rstrip()) is not None,
                       "the shell's banner on row 1")
    session.wait_until(lambda: session._text(2).rstrip().endswith(">"),
                       "the directory prompt on row 2")
    return session.row(2).rstrip()


def prompts(session) -> list[int]:
    """Rows holding a bare directory prompt right under a banner."""
    lines = [line.rstrip() for line in session.rows()]
    return [row + 1 for row in range(1, ROWS)
            if re.match(BANNER, lines[row - 1]) and lines[row].endswith(">")]


def running(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as stat:
            text = stat.read()
    except OSError:
        return False
    return text[text.rindex(")") + 2] != "Z"


class ProgramOutput(KorvexTestCase):

    def test_plain_output_is_light_grey_on_black(self):
        session = self.start_at_main_screen()
        prompt = open_shell(session)
        session.send(b"echo HELLO\r")
        session.wait_text(2, 1, prompt + "echo HELLO")
        session.wait_text(3, 1, "HELLO ")
        for column in range(1, 6):
            cell = session.cell(3, column)
            self.assertEqual((cell.fg, cell.bg), (7, 0), f"column {column} of HELLO")


class CtrlCAtThePrompt(KorvexTestCase):

    def test_ctrl_c_discards_the_typed_line_and_prompts_afresh(self):
        session = self.start_at_main_screen()
        prompt = open_shell(session)
        session.send(b"echo typed")
        session.wait_text(2, 1, prompt + "echo typed")
        session.send(Keys.CTRL_C)
        session.wait_text(2, 1, prompt + "echo typed^C")
        # The line end after ^C, the shell's own, then the banner and the prompt.
        session.wait_until(lambda: prompts(session) == [5], "a fresh prompt on row 5")
        self.assertEqual(session.row(3).strip(), "")
        row = 5
        session.send(b"echo next\r")
        session.wait_text(row + 1, 1, "next ")
        self.assertEqual(session.row(row).rstrip(), prompt + "echo next")
        self.assertNotIn("typed", "".join(session.rows()[row - 1:]))
        self.assertTrue(session.running())


class CtrlCInAProgram(KorvexTestCase):

    def test_ctrl_c_reaches_the_running_program_not_korvex(self):
        session = self.start_at_main_screen()
        open_shell(session)
        session.send(b"sleep 600\r")
        session.wait_until(lambda: any(name == "sleep" for _, name in descendants(session.pid)),
                           "sleep to run")
        session.send(Keys.CTRL_C)
        session.wait_until(lambda: prompts(session) == [5], "the next prompt once sleep has ended")
        self.assertFalse(any(name == "sleep" for _, name in descendants(session.pid)))
        self.assertTrue(session.running())


class WhatProgramsInherit(KorvexTestCase):

    def test_no_descriptor_of_korvex_reaches_a_program(self):
        session = self.start_at_main_screen()
        open_shell(session)
        session.send(b"ls -l /proc/self/fd/ > fds.txt; echo listed\r")
        session.wait_find("listed")
        session.wait_until(lambda: session.has_file("fds.txt"), "the listing")
        targets = {}
        for line in session.read_file("fds.txt").decode().splitlines():
            match = re.search(r" (\d+) -> (.*)$", line)
            if match:
                targets[int(match.group(1))] = match.group(2)
        # ls's own descriptors above 2: the directory it reads, and, when the
        # run's clock is moved, the shared memory libfaketime opens in ls too.
        leaked = {fd: target for fd, target in targets.items()
                  if fd > 2 and not target.startswith(("/proc/", "/dev/shm/faketime_shm_"))}
        self.assertEqual(leaked, {}, f"descriptors of KORVEX in the program: {targets}")
        self.assertTrue(all(targets[fd].startswith("/dev/pts/") for fd in (0, 2)), targets)

    def dispositions(self, ignore_hangup: bool) -> int:
        previous = signal.signal(signal.SIGHUP, signal.SIG_IGN if ignore_hangup else signal.SIG_DFL)
        try:
            session = self.start_at_main_screen()
        finally:
            signal.signal(signal.SIGHUP, previous)
        open_shell(session)
        session.send(b"grep SigIgn /proc/self/status\r")
        row, _ = session.wait_find("SigIgn:")
        return int(session.row(row).split()[-1], 16)

    def test_signals_ignored_before_start_up_stay_ignored_for_programs(self):
        ignored = self.dispositions(ignore_hangup=True)
        self.assertTrue(ignored & (1 << (signal.SIGHUP - 1)), f"SigIgn {ignored:x}")
        # KORVEX catches these itself; the program gets them at their default.
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGQUIT):
            self.assertFalse(ignored & (1 << (number - 1)), f"signal {number} in SigIgn {ignored:x}")

    def test_signals_not_ignored_before_start_up_are_at_their_default(self):
        ignored = self.dispositions(ignore_hangup=False)
        self.assertFalse(ignored & (1 << (signal.SIGHUP - 1)), f"SigIgn {ignored:x}")


class NothingOutlivesKorvex(KorvexTestCase):

    def test_program_ignoring_hangup_and_terminate_ends_with_korvex(self):
        for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGKILL):
            with self.subTest(signal=number):
                session = self.start_at_main_screen()
                open_shell(session)
                session.send(b"trap '' HUP TERM; sleep 600; echo never\r")
                session.wait_until(lambda: any(name == "sleep" for _, name in descendants(session.pid)),
                                   "the program to run")
                started = [pid for pid, _ in descendants(session.pid)]
                session.signal(number)
                session.wait_exit()
                deadline = time.monotonic() + 10
                while any(running(pid) for pid in started) and time.monotonic() < deadline:
                    time.sleep(0.05)
                left = [pid for pid in started if running(pid)]
                for pid in left:
                    os.kill(pid, signal.SIGKILL)
                self.assertEqual(left, [], f"left running after signal {number}")


if __name__ == "__main__":
    unittest.main()
