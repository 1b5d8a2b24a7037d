"""cmake --install into a prefix of the test's own: the systemd units name
the programs where that install put them and pass systemd-analyze verify
(where it is installed), and the installed scripts carry the version."""

import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import TIMEOUT, korvex_binary, require_binary

UNITS = ("korvex@.service", "korvex-vmodem@.service", "korvex-hunt.service")


class InstalledUnits(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.prefix = os.path.realpath(tempfile.mkdtemp(prefix="korvex-prefix-"))
        build = os.path.dirname(os.path.abspath(korvex_binary()))
        cls.installed = subprocess.run(["cmake", "--install", build, "--prefix", cls.prefix],
                                       capture_output=True, text=True, timeout=TIMEOUT)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def setUp(self):
        require_binary(self)
        self.assertEqual(self.installed.returncode, 0, self.installed.stderr)

    def unit(self, name: str) -> str:
        with open(os.path.join(self.prefix, "lib", "systemd", "system", name)) as unit:
            return unit.read()

    def test_units_name_the_programs_of_their_prefix(self):
        for name in UNITS:
            with self.subTest(name):
                text = self.unit(name)
                self.assertNotIn("/usr/local/", text)
                commands = re.findall(r"^Exec\w+=(\S+)", text, re.M)
                self.assertTrue(commands)
                for program in commands:
                    self.assertTrue(program.startswith(self.prefix + "/bin/"), program)
                    self.assertTrue(os.access(program, os.X_OK), program)
                # The sample beside the documentation is the same.
                with open(os.path.join(self.prefix, "share", "doc", "korvex", "examples", name)) as sample:
                    self.assertEqual(sample.read(), text)

    def test_units_pass_systemd_analyze_verify(self):
        analyze = shutil.which("systemd-analyze")
        if not analyze:
            self.skipTest("systemd-analyze is not installed")
        units = os.path.join(self.prefix, "units")
        os.makedirs(units, exist_ok=True)
        for name in UNITS:
            shutil.copy(os.path.join(self.prefix, "lib", "systemd", "system", name), units)
        for template in ("korvex@", "korvex-vmodem@"):
            link = os.path.join(units, f"{template}node1.service")
            if not os.path.lexists(link):
                os.symlink(f"{template}.service", link)
        run = subprocess.run([analyze, "verify", os.path.join(units, "korvex@node1.service"),
                              os.path.join(units, "korvex-vmodem@node1.service"),
                              os.path.join(units, "korvex-hunt.service")],
                             env=dict(os.environ, MANPATH=os.path.join(self.prefix, "share", "man")),
                             capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual((run.returncode, run.stdout + run.stderr), (0, ""))

    def test_installed_scripts_say_the_project_version(self):
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "CMakeLists.txt")) as top:
            version = re.search(r"project\(korvex VERSION (\S+)", top.read()).group(1)
        for script in ("korvex-loop", "korvex-node"):
            with self.subTest(script):
                run = subprocess.run([os.path.join(self.prefix, "bin", script), "--version"],
                                     capture_output=True, text=True, timeout=TIMEOUT)
                self.assertEqual((run.returncode, run.stdout), (0, f"{script} {version}\n"))
        installed = glob.glob(os.path.join(self.prefix, "share", "doc", "korvex", "*"))
        for name in ("LICENSE", "copyright", "changelog.gz", "README.md", "tools"):
            self.assertIn(os.path.join(self.prefix, "share", "doc", "korvex", name), installed)


if __name__ == "__main__":
    unittest.main()
