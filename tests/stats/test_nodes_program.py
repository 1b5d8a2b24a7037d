"""korvex-stats over several node directories at once: totals, the calls by
node, and a log given twice refused."""

import os
import shutil
import subprocess
import tempfile
import unittest

STATS = os.environ.get("STATS_BIN", "../../build/tools/korvex-stats")


class Nodes(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="korvex-stats-nodes-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        logs = {"node1": b"12-20-99 09:15:02 Incoming BBS Call! CONNECT 2400\r\n"
                         b"12-20-99 10:15:02 Incoming Fax Call! CONNECT 9600/FAX\r\n",
                "node2": b"12-21-99 09:15:02 Incoming BBS Call! CONNECT 2400\r\n"}
        for node, text in logs.items():
            os.mkdir(os.path.join(self.dir, node))
            with open(os.path.join(self.dir, node, "KORVEX.LOG"), "wb") as log:
                log.write(text)

    def run_stats(self, *args):
        env = dict(os.environ, COLUMNS="80")
        return subprocess.run([STATS, *args], capture_output=True, env=env, timeout=30, cwd=self.dir)

    def test_several_directories_give_totals_and_the_calls_by_node(self):
        result = self.run_stats("node1", "node2")
        self.assertEqual(result.returncode, 0, result.stderr)
        out = result.stdout.decode()
        for expected in ("Log: 2 logs: node1, node2\n", "BBS calls 2, fax calls 1, events run 0\n",
                         "Calls by node\n", "node1: BBS calls 1, fax calls 1, events run 0\n",
                         "node2: BBS calls 1, fax calls 0, events run 0\n"):
            self.assertIn(expected, out)
        json = self.run_stats("--json", "node1", "node2/KORVEX.LOG")
        self.assertEqual(json.returncode, 0, json.stderr)
        figures = __import__("json").loads(json.stdout)
        self.assertEqual((figures["bbs_calls"], figures["fax_calls"]), (2, 1))
        self.assertEqual(figures["nodes"], [
            {"name": "node1", "bbs_calls": 1, "fax_calls": 1, "events_run": 0, "unreadable_lines": 0},
            {"name": "node2", "bbs_calls": 1, "fax_calls": 0, "events_run": 0, "unreadable_lines": 0}])
        single = __import__("json").loads(self.run_stats("--json", "node1").stdout)
        self.assertNotIn("nodes", single)

    def test_the_picture_of_several_directories_has_the_calls_by_node(self):
        result = self.run_stats("--svg", "nodes.svg", "node1", "node2")
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(self.dir, "nodes.svg"), encoding="utf-8") as picture:
            svg = picture.read()
        chart = svg[svg.index(">Calls by node</text>"):svg.index(">Events run</text>")]
        # each node's label under its column, and its total above it
        for expected in (">node1</text>", ">node2</text>", ">2</text>", ">1</text>"):
            self.assertIn(expected, chart)
        self.run_stats("--svg", "one.svg", "node1")
        with open(os.path.join(self.dir, "one.svg"), encoding="utf-8") as picture:
            self.assertNotIn("Calls by node", picture.read())

    def test_a_log_given_twice_is_refused(self):
        result = self.run_stats("node1", "node1/KORVEX.LOG")
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stdout, b"")
        self.assertIn(b"is given twice", result.stderr)


if __name__ == "__main__":
    unittest.main()
