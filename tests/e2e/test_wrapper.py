"""scripts/korvex-loop, the wrapper that runs KORVEX for good, over a stand-in
KORVEX that plays a planned series of exits: what the loop starts for each
exit code, how it reads BBSEXE.BAT and its settings, and when it ends."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import TIMEOUT

HERE = os.path.dirname(os.path.abspath(__file__))
LOOP = os.path.abspath(os.path.join(HERE, "..", "..", "scripts", "korvex-loop"))

# Stands in for KORVEX: run number n writes plan/n.bat as BBSEXE.BAT and
# plan/n.err on stderr, when they exist, and ends with plan/n.code (else 0).
FAKE_KORVEX = """#!/bin/sh
[ "${1:-}" = --check ] && exit 0
n=$(($(cat runs 2>/dev/null || echo 0) + 1))
echo $n > runs
[ -f plan/$n.bat ] && cp plan/$n.bat BBSEXE.BAT
[ -f plan/$n.err ] && cat plan/$n.err >&2
[ -f plan/$n.code ] && exit $(cat plan/$n.code)
exit 0
"""

# A program that notes the words it was started with, one a line, in a file
# named after itself.
RECORDER = """#!/bin/sh
printf '%s\\n' "$@" > "$(basename "$0").words"
"""

START_UP_FAILED = "korvex: start-up failed: FOSSIL Driver not found! COM1 is held by process 4242.\n"


class Run:
    def __init__(self, completed: subprocess.CompletedProcess, directory: str):
        self.code = completed.returncode
        self.stderr = completed.stderr.decode(errors="replace")
        self.directory = directory

    def file(self, name: str) -> str | None:
        path = os.path.join(self.directory, name)
        if not os.path.exists(path):
            return None
        with open(path, encoding="latin-1") as file:
            return file.read()

    @property
    def runs(self) -> int:
        return int(self.file("runs") or "0")


class WrapperLoop(unittest.TestCase):

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="korvex-loop-")
        self.addCleanup(shutil.rmtree, self.directory, ignore_errors=True)
        self.bin = os.path.join(self.directory, "bin")
        os.mkdir(self.bin)
        os.mkdir(self.path("plan"))
        self.korvex = self.program("korvex", FAKE_KORVEX)
        for name in ("RUNBBS", "receive-fax", "logon", "nightly"):
            self.program(name, RECORDER)

    def path(self, name: str) -> str:
        return os.path.join(self.directory, name)

    def write(self, name: str, content: str | bytes) -> None:
        if isinstance(content, str):
            content = content.encode("latin-1")
        with open(self.path(name), "wb") as file:
            file.write(content)

    def program(self, name: str, text: str) -> str:
        path = os.path.join(self.bin, name)
        with open(path, "w") as file:
            file.write(text)
        os.chmod(path, 0o755)
        return path

    def plan(self, *runs):
        """Each run: (exit code, stderr text, BBSEXE.BAT content or None)."""
        for number, (code, stderr, bat) in enumerate(runs, start=1):
            self.write(f"plan/{number}.code", str(code))
            if stderr:
                self.write(f"plan/{number}.err", stderr)
            if bat is not None:
                self.write(f"plan/{number}.bat", bat)

    def loop(self, *arguments: str, env: dict | None = None, cwd: str | None = None) -> Run:
        environment = dict(os.environ, KORVEX=self.korvex,
                           PATH=self.bin + os.pathsep + "/usr/bin:/bin")
        environment.update(env or {})
        completed = subprocess.run(["/bin/sh", LOOP, *arguments], cwd=cwd or self.directory,
                                   env=environment, stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=TIMEOUT)
        return Run(completed, self.directory)

    def words(self, run: Run, program: str) -> list[str] | None:
        text = run.file(f"{program}.words")
        return None if text is None else text.split("\n")[:-1]

    # --- BBS calls -----------------------------------------------------------

    def test_bbs_call_starts_the_bbs_with_the_words_of_bbsexe_bat(self):
        self.plan((20, "", "RUNBBS 2400 -p1\r\n"), (0, "", None))
        run = self.loop()
        self.assertEqual(run.code, 0, run.stderr)
        self.assertEqual(self.words(run, "RUNBBS"), ["2400", "-p1"], "the words the BBS got")
        self.assertEqual(run.runs, 2, "KORVEX starts again after the BBS")

    def test_bbsexe_bat_words_are_passed_as_they_are_never_run_by_a_shell(self):
        # The speed comes from the modem: nothing in it may reach a shell.
        cases = [
            ("RUNBBS $(touch pwned) -p1\r\n", ["$(touch", "pwned)", "-p1"]),
            ("RUNBBS `touch pwned`;touch pwned -p1\r\n", ["`touch", "pwned`;touch", "pwned", "-p1"]),
            ("RUNBBS * ?? [a-z]* -p1\r\n", ["*", "??", "[a-z]*", "-p1"]),
            ("RUNBBS  2400\t -p1 \r\n", ["2400", "-p1"]),
            ("RUNBBS 2400 -p1", ["2400", "-p1"]),
            ("RUNBBS 'a b' \"c\" -p1\r\n", ["'a", "b'", '"c"', "-p1"]),
        ]
        for bat, expected in cases:
            with self.subTest(bat=bat):
                for name in ("runs", "RUNBBS.words", "BBSEXE.BAT"):
                    if os.path.exists(self.path(name)):
                        os.unlink(self.path(name))
                self.plan((20, "", bat), (0, "", None))
                run = self.loop()
                self.assertEqual(run.code, 0, run.stderr)
                self.assertEqual(self.words(run, "RUNBBS"), expected)
                self.assertFalse(os.path.exists(self.path("pwned")), "a word was run")

    def test_bbs_jobs_that_cannot_start_are_reported_and_the_loop_goes_on(self):
        cases = [
            ("no BBSEXE.BAT", None, "there is no BBSEXE.BAT"),
            ("an empty BBSEXE.BAT", "\r\n", "BBSEXE.BAT is empty"),
            ("a BBS not on PATH", "NOSUCHBBS 2400 -p1\r\n", "NOSUCHBBS"),
            ("a path that is no program", "./nothing-here 2400 -p1\r\n", "./nothing-here"),
            # Names of the shell's own commands and of the loop's functions
            # are no programs: the loop must not run them in itself.
            ("a shell builtin", "exit 2400 -p1\r\n", "exit"),
            ("a function of the loop", "run_bbs 2400 -p1\r\n", "run_bbs"),
        ]
        for what, bat, message in cases:
            with self.subTest(what):
                for name in ("runs", "BBSEXE.BAT"):
                    if os.path.exists(self.path(name)):
                        os.unlink(self.path(name))
                self.plan((20, "", None), (0, "", None))
                if bat is not None:
                    self.write("plan/1.bat", bat)
                elif os.path.exists(self.path("plan/1.bat")):
                    os.unlink(self.path("plan/1.bat"))
                run = self.loop()
                self.assertEqual(run.code, 0, run.stderr)
                self.assertEqual(run.runs, 2, f"the loop did not go on\n{run.stderr}")
                self.assertIn(message, run.stderr)
                self.assertIn("nothing to run" if bat is None or bat == "\r\n" else "no program",
                              run.stderr)

    def test_terminal_left_raw_by_the_bbs_is_restored_for_korvex(self):
        self.program("RUNBBS", "#!/bin/sh\nstty raw -echo\n")
        self.program("korvex", FAKE_KORVEX.replace("#!/bin/sh\n", "#!/bin/sh\nstty -g > modes-seen\n"))
        self.plan((20, "", "RUNBBS 2400 -p1\r\n"), (0, "", None))
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        before = subprocess.run(["stty", "-g"], stdin=slave, capture_output=True,
                                text=True).stdout
        process = subprocess.run(["/bin/sh", LOOP], cwd=self.directory, stdin=slave,
                                 stdout=slave, stderr=subprocess.PIPE, timeout=TIMEOUT,
                                 env=dict(os.environ, KORVEX=self.korvex,
                                          PATH=self.bin + os.pathsep + "/usr/bin:/bin"))
        after = subprocess.run(["stty", "-g"], stdin=slave, capture_output=True, text=True).stdout
        os.close(slave)
        self.assertEqual(process.returncode, 0, process.stderr)
        with open(self.path("modes-seen")) as seen:
            self.assertEqual(seen.read(), before, "KORVEX started on the modes the BBS left")
        self.assertEqual(after, before)

    # --- the other exits -----------------------------------------------------

    def test_each_exit_code_runs_its_configured_job(self):
        self.write("korvex-loop.conf",
                   "# jobs\nFAX_COMMAND=receive-fax -p1 \"two words\"\n"
                   "LOGON_COMMAND='logon --local'\nEVENT_50=nightly $KORVEX_EXIT\n")
        cases = [(30, "receive-fax", ["-p1", "two words"]),
                 (10, "logon", ["--local"]),
                 (50, "nightly", ["50"])]
        self.plan(*[(code, "", None) for code, _, _ in cases], (0, "", None))
        run = self.loop()
        self.assertEqual(run.code, 0, run.stderr)
        self.assertEqual(run.runs, len(cases) + 1)
        for code, program, words in cases:
            with self.subTest(code=code):
                self.assertEqual(self.words(run, program), words)

    def test_jobs_not_configured_or_not_found_are_reported_and_the_loop_goes_on(self):
        self.write("korvex-loop.conf", "LOGON_COMMAND=no-such-logon\nRETRY_DELAY=0\n")
        self.plan((30, "", None), (10, "", None), (50, "", None), (0, "", None))
        run = self.loop()
        self.assertEqual(run.code, 0, run.stderr)
        self.assertEqual(run.runs, 4, run.stderr)
        self.assertIn("fax call, but no FAX_COMMAND is set", run.stderr)
        self.assertIn("LOGON_COMMAND could not be run (code 127): no-such-logon", run.stderr)
        self.assertIn("event with exit code 50, but no EVENT_50 is set", run.stderr)

    def test_interrupted_korvex_ends_the_loop_with_255(self):
        self.plan((255, "", None), (20, "", "RUNBBS 2400 -p1\r\n"))
        run = self.loop()
        self.assertEqual(run.code, 255, run.stderr)
        self.assertEqual(run.runs, 1)

    def test_codes_without_a_job_start_korvex_again_after_the_delay(self):
        cases = [(139, "KORVEX ended with code 139 (killed by signal 11"),
                 (127, "KORVEX could not be run (code 127)"),
                 (44, "event with exit code 44, but no EVENT_44 is set")]
        for code, message in cases:
            with self.subTest(code=code):
                if os.path.exists(self.path("runs")):
                    os.unlink(self.path("runs"))
                self.write("korvex-loop.conf", "RETRY_DELAY=0\n")
                self.plan((code, "", None), (0, "", None))
                run = self.loop()
                self.assertEqual(run.code, 0, run.stderr)
                self.assertEqual(run.runs, 2)
                self.assertIn(message + "", run.stderr)
                self.assertIn("starting KORVEX again in 0 s", run.stderr)

    # --- start-up failure and Terminate --------------------------------------

    def test_start_up_failure_is_retried_after_the_delay_and_terminate_ends_the_loop(self):
        self.write("korvex-loop.conf", "RETRY_DELAY=0\n")
        self.plan((0, START_UP_FAILED, None), (0, START_UP_FAILED, None),
                  (20, "", "RUNBBS 2400 -p1\r\n"), (0, "", None), (0, "", None))
        run = self.loop()
        self.assertEqual(run.code, 0, run.stderr)
        self.assertEqual(run.runs, 4, "a Terminate ends the loop, start-up failures do not")
        self.assertEqual(run.stderr.count(START_UP_FAILED), 2, "KORVEX's own line is shown")
        self.assertEqual(run.stderr.count("KORVEX could not start; trying again in 0 s"), 2)
        self.assertIn("KORVEX terminated; the loop ends", run.stderr)

    def test_line_lost_under_a_running_korvex_is_retried(self):
        self.write("korvex-loop.conf", "RETRY_DELAY=0\n")
        lost = "korvex: line lost: /dev/ttyUSB0 reads as hung up (unplugged)\n"
        self.plan((0, lost, None), (0, "", None))
        run = self.loop()
        self.assertEqual(run.code, 0, run.stderr)
        self.assertEqual(run.runs, 2)
        self.assertIn(lost, run.stderr)
        self.assertIn("KORVEX lost its line; trying again in 0 s", run.stderr)

    def test_other_text_on_stderr_with_code_0_is_a_terminate(self):
        self.write("korvex-loop.conf", "RETRY_DELAY=0\n")
        self.plan((0, "some note\nkorvex: start-up failed (not at the start of a line)\n"
                      "  korvex: start-up failed: indented\n", None), (0, "", None))
        run = self.loop()
        self.assertEqual(run.code, 0, run.stderr)
        self.assertEqual(run.runs, 1)

    def test_retry_delay_is_waited(self):
        self.write("korvex-loop.conf", "RETRY_DELAY=1\n")
        self.plan((0, START_UP_FAILED, None), (0, "", None))
        process = subprocess.Popen(["/bin/sh", LOOP], cwd=self.directory,
                                   env=dict(os.environ, KORVEX=self.korvex),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        self.addCleanup(process.stderr.close)
        self.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait()))
        line = process.stderr.readline().decode()
        while "trying again" not in line and line:
            line = process.stderr.readline().decode()
        self.assertIn("trying again in 1 s", line)
        self.assertEqual(self.read_runs(), 1, "started again before the delay")
        self.assertEqual(process.wait(timeout=TIMEOUT), 0)
        self.assertEqual(self.read_runs(), 2)

    def read_runs(self) -> int:
        with open(self.path("runs")) as runs:
            return int(runs.read())

    # --- settings ------------------------------------------------------------

    def test_settings_file_is_read_never_run(self):
        self.write("korvex-loop.conf",
                   "$(touch pwned)\r\n"
                   "touch pwned\r\n"
                   "EVENT_51=$(touch pwned-too)\r\n"   # a command line: run at the event only
                   "FAX_COMMAND = receive-fax\r\n"
                   "  EVENT_50=nightly \"a b\"  \r\n"
                   "RETRY_DELAY='soon'\r\n"
                   "EVENT_x=nightly\r\n")
        self.plan((50, "", None), (0, "", None))
        run = self.loop()
        self.assertEqual(run.code, 0, run.stderr)
        self.assertFalse(os.path.exists(self.path("pwned")), "a line of the settings was run")
        self.assertFalse(os.path.exists(self.path("pwned-too")))
        self.assertEqual(self.words(run, "nightly"), ["a b"], "the CR LF file's event job")
        for number in (1, 2, 4, 7):
            self.assertIn(f"korvex-loop.conf line {number} is not a setting", run.stderr)
        self.assertNotIn("line 5 is not", run.stderr)
        self.assertIn("RETRY_DELAY=soon in korvex-loop.conf is no number of seconds; 10 is used", run.stderr)

    def test_last_line_of_a_setting_wins_and_quotes_are_taken_off(self):
        self.write("korvex-loop.conf",
                   "FAX_COMMAND=nightly first\nFAX_COMMAND=\"receive-fax 'quoted words'\"\n")
        self.plan((30, "", None), (0, "", None))
        run = self.loop()
        self.assertEqual(self.words(run, "receive-fax"), ["quoted words"])
        self.assertIsNone(self.words(run, "nightly"))

    def test_korvex_of_the_settings_wins_over_the_environment(self):
        other = self.program("other-korvex", "#!/bin/sh\necho other > other-ran\nexit 0\n")
        self.write("korvex-loop.conf", f"KORVEX={other}\n")
        run = self.loop()
        self.assertEqual(run.code, 0, run.stderr)
        self.assertTrue(os.path.exists(self.path("other-ran")))
        self.assertEqual(run.runs, 0)

    def test_node_directory_argument_and_errors(self):
        for name in ("node1", "my node [1] $(touch pwned) *"):
            with self.subTest(name=name):
                node = self.path(name)
                os.mkdir(node)
                os.mkdir(os.path.join(node, "plan"))
                with open(os.path.join(node, "plan", "1.code"), "w") as code:
                    code.write("20")
                with open(os.path.join(node, "plan", "1.bat"), "w") as bat:
                    bat.write("RUNBBS 2400 -p1\r\n")
                run = self.loop(node, cwd="/")
                self.assertEqual(run.code, 0, run.stderr)
                with open(os.path.join(node, "runs")) as runs:
                    self.assertEqual(runs.read(), "2\n", "KORVEX ran in the node twice")
                self.assertTrue(os.path.exists(os.path.join(node, "RUNBBS.words")),
                                "the BBS ran in the node")
                self.assertFalse(os.path.exists(os.path.join(node, "pwned")))

        run = self.loop(self.path("no-such-node"))
        self.assertEqual(run.code, 1)
        self.assertIn("cannot enter the node directory", run.stderr)

        run = self.loop(env={"KORVEX": "/nonexistent/korvex"})
        self.assertEqual(run.code, 1)
        self.assertIn("KORVEX is not found (/nonexistent/korvex)", run.stderr)

        run = self.loop("a", "b")
        self.assertEqual(run.code, 2)
        self.assertIn("usage", run.stderr)


if __name__ == "__main__":
    unittest.main()
