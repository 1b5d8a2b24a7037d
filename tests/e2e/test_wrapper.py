"""samples/korvex-loop.sh, the wrapper a sysop starts from: it acts on each
exit code and starts KORVEX again."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import TIMEOUT

HERE = os.path.dirname(os.path.abspath(__file__))
LOOP = os.path.join(HERE, "..", "..", "samples", "korvex-loop.sh")

# Stands in for KORVEX: a BBS call first, with BBSEXE.BAT as KORVEX writes
# it (one line ended by CR LF), then terminate.
FAKE_KORVEX = """#!/bin/sh
if [ -e called ]; then exit 0; fi
: > called
printf 'RUNBBS 2400 -p1\\r\\n' > BBSEXE.BAT
exit 20
"""

# The BBS: notes the words it was started with, one a line.
FAKE_BBS = """#!/bin/sh
printf '%s\\n' "$@" > bbs-words
"""


class WrapperLoop(unittest.TestCase):

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="korvex-loop-")
        self.addCleanup(shutil.rmtree, self.directory, ignore_errors=True)
        shutil.copy(LOOP, self.directory)
        self.bin = os.path.join(self.directory, "bin")
        os.mkdir(self.bin)
        for name, text in (("korvex", FAKE_KORVEX), ("RUNBBS", FAKE_BBS)):
            path = os.path.join(self.bin, name)
            with open(path, "w") as file:
                file.write(text)
            os.chmod(path, 0o755)

    def test_bbs_call_starts_the_bbs_with_the_words_of_bbsexe_bat(self):
        env = dict(os.environ, PATH=self.bin + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"))
        run = subprocess.run(["bash", os.path.join(self.directory, "korvex-loop.sh")],
                             cwd=self.directory, env=env, stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=TIMEOUT)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        with open(os.path.join(self.directory, "bbs-words"), "rb") as words:
            self.assertEqual(words.read(), b"2400\n-p1\n", "the words the BBS got")


if __name__ == "__main__":
    unittest.main()
