"""The notes build/korvex leaves on standard error for its wrapper, read
with the very patterns by which scripts/korvex-loop tells a failed start
and a lost line from a Terminate."""

import os
import re
import subprocess
import unittest

from harness import DEFAULT_CONFIG, KorvexTestCase, Keys, write_lock
from test_line_faults import close_far_end

LOOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "korvex-loop")
COULD_NOT_START = "KORVEX could not start"
LOST_ITS_LINE = "KORVEX lost its line"


def loop_patterns() -> dict[str, str]:
    """The loop's grep patterns on KORVEX's standard error, by what the loop
    then says."""
    with open(LOOP) as script:
        text = script.read()
    found = re.findall(r"""grep -q '([^']*)' "\$errors"; then\s+failure="([^"]*)\"""", text)
    return {failure: pattern for pattern, failure in found}


def loop_sees(pattern: str, errors: str) -> bool:
    """Whether the loop's own grep finds the pattern in what was written."""
    return subprocess.run(["grep", "-q", pattern], input=errors.encode(), check=False).returncode == 0


class ExitNotesForTheLoop(KorvexTestCase):

    def setUp(self):
        self.patterns = loop_patterns()
        self.assertEqual(set(self.patterns), {COULD_NOT_START, LOST_ITS_LINE}, self.patterns)

    def assert_loop_says(self, errors: str, said: str | None) -> None:
        seen = {failure for failure, pattern in self.patterns.items() if loop_sees(pattern, errors)}
        self.assertEqual(seen, {said} if said else set(), errors)

    def test_every_failed_start_is_seen_as_one(self):
        cases = {
            "no KORVEX.CFG": dict(config=None),
            "no COM link": dict(config=dict(DEFAULT_CONFIG, CM="9")),
            "port 0": dict(config=dict(DEFAULT_CONFIG, CM="0")),
            "a terminal too small": dict(terminal_rows=24),
            "a locked line": dict(start=False),
        }
        for case, options in cases.items():
            with self.subTest(case=case):
                session = self.run_korvex(**options)
                if case == "a locked line":
                    lock = write_lock(session.modem.path, os.getpid())
                    self.addCleanup(lambda: os.path.exists(lock) and os.unlink(lock))
                    session.start()
                self.assert_exit(session, 0)
                self.assert_loop_says(session.stderr_text(), COULD_NOT_START)

    def test_a_line_lost_under_a_running_korvex_is_seen_as_one(self):
        session = self.start_at_main_screen()
        session.wait_modem(b"ATZ\r\n")
        close_far_end(session.modem._pump, session.modem.master)
        self.assert_exit(session, 0)
        self.assert_loop_says(session.stderr_text(), LOST_ITS_LINE)

    def test_a_terminate_is_seen_as_neither(self):
        session = self.start_at_main_screen()
        session.send(Keys.alt("x"))
        self.assert_exit(session, 0)
        self.assert_loop_says(session.stderr_text(), None)


if __name__ == "__main__":
    unittest.main()
