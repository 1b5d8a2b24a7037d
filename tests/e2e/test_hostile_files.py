"""What build/korvex does with files that are not what they seem (links and
FIFOs planted at its names), with a disk that fills up, with a signal in the
middle of a hand-off, with Linux line ends, and with command-line arguments.
Whatever could not be saved is said on stderr; nothing else is."""

import fcntl
import os
import random
import re
import signal
import subprocess
import tempfile
import termios
import time
import unittest

from harness import (CR_LF, DEFAULT_CONFIG, STAMP, TIMEOUT, Korvex, KorvexTestCase, Keys,
                     korvex_binary, split_lines)
from test_local_menu import open_menu

INIT = b"ATZ" + CR_LF
ANSWER = b"ATA" + CR_LF


class Session(Korvex):
    """A run with arguments when asked."""

    def __init__(self, case, *, args=(), **options):
        super().__init__(case, **options)
        self.args = list(args)

    def start(self):
        def set_up_child():
            # The pty is the program's controlling terminal, as at a console.
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.process = subprocess.Popen(
            [korvex_binary(), *self.args], cwd=self.directory, env=self.environment(),
            stdin=self._slave, stdout=self._slave, stderr=self._stderr, start_new_session=True,
            preexec_fn=set_up_child)
        self._pump.start()
        if self.modem:
            self.modem.attach(self._lock)
        return self


class HostileFilesCase(KorvexTestCase):

    def session(self, *, config=DEFAULT_CONFIG, start=True, **options):
        session = Session(self, config=config, **options)
        if start:
            session.start()
        return session

    def outside_file(self, content=b"precious\r\n"):
        """A file outside the run's directory that must never change."""
        handle, path = tempfile.mkstemp(prefix="korvex-e2e-outside-")
        os.write(handle, content)
        os.close(handle)
        self.addCleanup(lambda: os.path.exists(path) and os.unlink(path))
        return path

    def call(self, session, line="CONNECT 2400", code=20):
        session.wait_main_screen()
        session.wait_modem(INIT)
        session.modem.send_line(line)
        self.assertEqual(session.wait_exit(), code, f"exit code\n{session.dump()}")

    def assert_regular(self, session, name):
        path = session.path(name)
        self.assertFalse(os.path.islink(path), f"{name} is still a link")
        self.assertTrue(os.path.isfile(path), f"{name} is no regular file")


class PlantedLinks(HostileFilesCase):

    def test_links_at_the_files_korvex_writes_are_never_written_through(self):
        session = self.session(start=False)
        status_target = self.outside_file(b"7\r\n8\r\n9\r\n")
        batch_target = self.outside_file()
        log_target = self.outside_file()
        temp_target = self.outside_file()
        os.symlink(status_target, session.path("KORVEX.STS"))
        os.symlink(batch_target, session.path("BBSEXE.BAT"))
        os.symlink(log_target, session.path("KORVEX.LOG"))
        os.symlink(temp_target, session.path("KORVEX.$$$"))
        os.symlink(temp_target, session.path("BBSEXE.$$$"))
        session.start()
        self.call(session)
        for path, content in ((status_target, b"7\r\n8\r\n9\r\n"), (batch_target, b"precious\r\n"),
                              (log_target, b"precious\r\n"), (temp_target, b"precious\r\n")):
            with open(path, "rb") as file:
                self.assertEqual(file.read(), content, f"{path} was written through a link")
        self.assert_regular(session, "KORVEX.STS")
        self.assert_regular(session, "BBSEXE.BAT")
        # The counters read through the link, saved into a file of its own.
        self.assertEqual(session.read_file("KORVEX.STS"), b"8\r\n8\r\n9\r\n")
        self.assertEqual(session.read_file("BBSEXE.BAT"), b"RUNBBS 2400 -p1\r\n")
        self.assertTrue(os.path.islink(session.path("KORVEX.LOG")), "the log link was touched")
        self.assertEqual(session.stderr_text(), "KORVEX.LOG line not written: Is a symbolic link\n")

    def test_hard_link_at_the_log_is_not_appended_to(self):
        session = self.session(start=False)
        target = self.outside_file()
        try:
            os.link(target, session.path("KORVEX.LOG"))
        except OSError as error:
            self.skipTest(f"no hard link across these directories: {error}")
        session.start()
        self.call(session)
        with open(target, "rb") as file:
            self.assertEqual(file.read(), b"precious\r\n")
        self.assertEqual(session.stderr_text(), "KORVEX.LOG line not written: Has other hard links\n")


class Fifos(HostileFilesCase):

    def test_fifos_at_the_status_log_and_batch_file_never_hold_korvex_up(self):
        session = self.session(start=False)
        for name in ("KORVEX.STS", "KORVEX.LOG", "BBSEXE.BAT"):
            os.mkfifo(session.path(name))
        session.start()
        self.call(session, "CONNECT 9600")
        self.assert_regular(session, "KORVEX.STS")
        self.assert_regular(session, "BBSEXE.BAT")
        self.assertEqual(session.read_file("KORVEX.STS"), b"1\r\n0\r\n0\r\n")
        self.assertEqual(session.read_file("BBSEXE.BAT"), b"RUNBBS 9600 -p1\r\n")
        self.assertEqual(session.stderr_text(), "KORVEX.LOG line not written: Not a regular file\n")


class FullDisk(HostileFilesCase):
    """The run's directory on a small tmpfs of its own, filled up: the disk
    is really full (ENOSPC). Skipped where mounting is not permitted."""

    def full_disk_session(self, files, **options):
        session = self.session(start=False, config=None, **options)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0700", "tmpfs",
                                  session.directory], capture_output=True)
        if mounted.returncode != 0:
            reason = mounted.stderr.decode(errors="replace").strip()
            self.skipTest(f"no tmpfs may be mounted here: {reason}")
        # Lazily: KORVEX may still have its directory there when this runs.
        self.addCleanup(subprocess.run, ["umount", "-l", session.directory], capture_output=True)
        os.symlink(session.modem.path, session.modem.link)
        session.write_config(DEFAULT_CONFIG)
        for name, content in files.items():
            session.write_file(name, content)
        # Every block taken: what the files have left in their last block is all there is.
        filler = os.open(session.path("FILLER"), os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            while os.write(filler, b"\0" * 4096) > 0:
                pass
        except OSError:
            pass
        finally:
            os.close(filler)
        session.start()
        return session

    def test_call_line_is_written_whole_or_not_at_all(self):
        # The log's last block has 16 bytes free: part of a line fits, not
        # all. (No earlier BBSEXE.BAT here: its removal would free a block.)
        old_log = b"x" * 4078 + CR_LF
        session = self.full_disk_session({"KORVEX.LOG": old_log, "KORVEX.STS": b"4\r\n5\r\n6\r\n"})
        self.call(session)
        self.assertEqual(session.read_file("KORVEX.LOG"), old_log, "a torn line was left")
        self.assertFalse(session.has_file("BBSEXE.BAT"), "an empty batch file was left")
        self.assertEqual(session.read_file("KORVEX.STS"), b"4\r\n5\r\n6\r\n")
        self.assertEqual(session.stderr_text(),
                         "BBSEXE.BAT not written: No space left on device\n"
                         "KORVEX.LOG line not written: No space left on device\n"
                         "KORVEX.STS not saved: No space left on device\n")
        self.assertNotIn("KORVEX.$$$", session.files())
        self.assertNotIn("BBSEXE.$$$", session.files())

    def test_fresh_directory_on_a_full_disk_leaves_no_empty_files(self):
        session = self.full_disk_session({})
        self.call(session)
        self.assertEqual(session.files(), ["COM1", "FILLER", "KORVEX.CFG"])
        self.assertEqual(session.stderr_text(),
                         "BBSEXE.BAT not written: No space left on device\n"
                         "KORVEX.LOG line not written: No space left on device\n"
                         "KORVEX.STS not saved: No space left on device\n")

    def test_log_line_after_a_torn_last_line_starts_on_a_line_of_its_own(self):
        session = self.session(files={"KORVEX.LOG": b"old line\r\n12-22-26 0"})
        self.call(session)
        lines = split_lines(session.read_file("KORVEX.LOG"))
        self.assertEqual(lines[:2], ["old line", "12-22-26 0"])
        self.assertRegex(lines[2], STAMP + " Incoming BBS Call! CONNECT 2400$")
        self.assertEqual(len(lines), 3)


class SignalInTheHandOff(HostileFilesCase):

    def test_a_call_is_recorded_wholly_or_not_at_all(self):
        rng = random.Random(1010)
        for run in range(20):
            with self.subTest(run=run):
                session = self.session(files={"KORVEX.STS": b"0\r\n0\r\n0\r\n"})
                session.wait_main_screen()
                session.wait_modem(INIT)
                session.modem.send_line("CONNECT 2400")
                time.sleep(rng.uniform(0.0, 0.004))
                try:
                    session.signal(rng.choice((signal.SIGTERM, signal.SIGHUP)))
                except ProcessLookupError:
                    pass
                session.wait_exit()
                log = session.read_file("KORVEX.LOG").count(b"Incoming BBS Call!")
                status = session.read_file("KORVEX.STS")
                self.assertIn(status, (b"0\r\n0\r\n0\r\n", b"1\r\n0\r\n0\r\n"))
                self.assertEqual(log, int(status[:1]), f"log and counter disagree: {status!r}")
                self.assertEqual(session.has_file("BBSEXE.BAT"), log == 1)
                self.assertNotIn("KORVEX.$$$", session.files())

    def test_leftover_temporary_status_never_replaces_the_status(self):
        session = self.session(files={"KORVEX.STS": b"9\r\n8\r\n7\r\n",
                                      "KORVEX.$$$": b"1\r\n0\r\n0\r\n"})
        session.wait_main_screen()
        session.send(Keys.alt("x"))
        self.assertEqual(session.wait_exit(), 0)
        self.assertEqual(session.read_file("KORVEX.STS"), b"9\r\n8\r\n7\r\n")
        self.assertNotIn("KORVEX.$$$", session.files())
        self.assertEqual(session.stderr_text(), "", "terminate said something on stderr")


class LinuxHabits(HostileFilesCase):

    def test_config_and_events_with_lf_line_ends_read_as_with_cr_lf(self):
        session = Session(self, config=None)
        session.write_file("KORVEX.CFG",
                           "".join(f"{key}={value}\n" for key, value in DEFAULT_CONFIG.items()))
        session.write_file("KORVEX.EVT", "Never,24:00,50\nNoon,00:00,51\n")
        session.write_file("KORVEX.STS", b"0\r\n0\r\n0\r\n00-00-00\r\n12-31-99\r\n")
        session.start()
        # The second event fired (the first is never due): both lines were
        # read as lines, and the port, init string and event code came from
        # the LF-ended files.
        session.wait_modem(INIT)
        self.assertEqual(session.wait_exit(), 51, session.dump())

    def test_each_log_line_is_in_the_file_while_korvex_runs(self):
        session = self.session()
        session.wait_main_screen()
        lines = split_lines(session.read_file("KORVEX.LOG"))
        self.assertEqual(len(lines), 3, "the header is not in the file yet")
        session.send(Keys.alt("x"))
        self.assertEqual(session.wait_exit(), 0)

    def test_escape_sequences_of_the_connect_line_reach_the_log_as_question_marks(self):
        session = self.session()
        self.call(session, "CONNECT 2400\x1b]0;owned\x07\x1b[31m")
        line = split_lines(session.read_file("KORVEX.LOG"))[3]
        self.assertTrue(line.endswith("Incoming BBS Call! CONNECT 2400?]0;owned??[31m"), line)

    def test_fax_modem_result_after_the_answer_is_a_fax_call(self):
        for result in ("FAX", "+FCON"):
            with self.subTest(result=result):
                session = self.session()
                session.wait_main_screen()
                session.modem.send(b"RING\r\nRING\r\n")
                session.wait_modem(INIT + ANSWER)
                session.modem.send_line(result)
                self.assertEqual(session.wait_exit(), 30)
                line = split_lines(session.read_file("KORVEX.LOG"))[3]
                self.assertRegex(line, STAMP + " Incoming Fax Call! " + re.escape(result) + "$")
                self.assertEqual(session.read_file("KORVEX.STS"), b"0\r\n1\r\n0\r\n")
                self.assertFalse(session.has_file("BBSEXE.BAT"))


class Descriptors(HostileFilesCase):

    def test_programs_run_from_the_shell_inherit_no_file_of_korvex(self):
        # KORVEX.STS exists, so the status file is open for reading all along.
        session = self.session(files={"KORVEX.STS": b"3\r\n2\r\n1\r\n",
                                      "KORVEX.LOG": b"old line\r\n"})
        session.wait_main_screen()
        open_menu(session)
        session.send(b"d")
        session.wait_until(lambda: session._text(2).rstrip().endswith(">"), "the shell's prompt")
        session.send(b"ls -l /proc/self/fd > FDS.TXT\r")
        session.wait_until(lambda: session.has_file("FDS.TXT")
                           and session.read_file("FDS.TXT").endswith(b"\n"), "the list of descriptors")
        listing = session.read_file("FDS.TXT").decode("latin-1")
        for name in ("KORVEX.STS", "KORVEX.LOG", "KORVEX.CFG", "KORVEX.EVT", "BBSEXE.BAT"):
            self.assertNotIn(name, listing, f"{name} reached the program\n{listing}")


class Arguments(HostileFilesCase):

    def run_with(self, *args):
        session = self.session(config=DEFAULT_CONFIG, args=args)
        code = session.wait_exit()
        output = bytes(session.output).replace(b"\r\n", b"\n").decode("latin-1")
        return session, code, output

    def assert_untouched(self, session):
        self.assertEqual(session.terminal_modes(), session.termios_before)
        self.assertEqual(session.files(), ["COM1", "KORVEX.CFG"])
        self.assertEqual(session.modem.received, b"")
        self.assertFalse(os.path.exists(session.modem.lock_file))

    def test_version_and_help_print_one_text_and_touch_nothing(self):
        session, code, output = self.run_with("--version")
        self.assertEqual((code, output, session.stderr_text()), (0, "korvex 1.0\n", ""))
        self.assert_untouched(session)
        session, code, output = self.run_with("--help")
        self.assertEqual(code, 0)
        self.assertTrue(output.startswith("Usage: korvex [--version | --help]\n"), output)
        self.assertNotIn("\x1b", output)
        self.assertEqual(session.stderr_text(), "")
        self.assert_untouched(session)

    def test_any_other_argument_is_a_one_line_error_with_code_2(self):
        for args in (["-x"], ["KORVEX.CFG"], ["--version", "extra"], ["--help", "--version"], [""]):
            with self.subTest(args=args):
                session, code, output = self.run_with(*args)
                self.assertEqual(code, 2)
                self.assertEqual(output, "")
                self.assertEqual(session.stderr_text().count("\n"), 1, session.stderr_text())
                self.assertTrue(session.stderr_text().startswith("korvex: unknown argument"))
                self.assert_untouched(session)


class StartUpFailure(HostileFilesCase):

    def test_missing_config_is_told_to_the_wrapper_on_stderr(self):
        session = self.session(config=None)
        self.assertEqual(session.wait_exit(), 0)
        self.assertEqual(session.stderr_text(),
                         f"korvex: start-up failed: KORVEX.CFG not found in {session.directory}\n")


if __name__ == "__main__":
    unittest.main()
