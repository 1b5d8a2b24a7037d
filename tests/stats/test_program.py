"""korvex-stats run on the fixture log: its options, its JSON and its SVG
picture, rendered with rsvg-convert and looked at pixel by pixel."""

import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from sync_order import LOG_VARIABLE, assert_synced_before_replacing, shim_library  # noqa: E402

STATS = os.environ.get("STATS_BIN", "../../build/tools/korvex-stats")
FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "KORVEX.LOG")
SVG_NS = "{http://www.w3.org/2000/svg}"
# The bar colours of svg_writer.h.
BBS_COLOUR = (0x2B, 0x6C, 0xB0)
FAX_COLOUR = (0xDD, 0x6B, 0x20)


def run(*args, env_extra=None, timeout=30):
    env = dict(os.environ)
    env.pop("COLUMNS", None)
    env.update(env_extra or {})
    return subprocess.run([STATS, *args], capture_output=True, env=env, timeout=timeout)


class TempDir:
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="korvex-stats-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Program(TempDir, unittest.TestCase):
    def test_json_of_the_fixture(self):
        result = run("--json", FIXTURE)
        self.assertEqual(result.returncode, 0, result.stderr)
        figures = json.loads(result.stdout)
        self.assertEqual(figures["bbs_calls"], 7)
        self.assertEqual(figures["fax_calls"], 2)
        self.assertEqual(figures["events_run"], 5)
        self.assertEqual(figures["unreadable_lines"], 6)
        self.assertEqual(figures["unreadable_line_numbers"], [9, 15, 16, 19, 20, 24])
        self.assertEqual(len(figures["days"]), 15)
        self.assertEqual(figures["days"]["1999-12-20"], {"bbs": 2, "fax": 1})
        self.assertEqual(figures["days"]["2000-01-01"], {"bbs": 0, "fax": 1})
        self.assertEqual(figures["days"]["2000-01-02"], {"bbs": 0, "fax": 0})
        self.assertEqual(sum(d["bbs"] for d in figures["days"].values()), 7)
        self.assertEqual(figures["busiest_day"], {"date": "1999-12-20", "bbs": 2, "fax": 1})
        self.assertEqual(figures["events"][0], {"name": "Nightly Maintenance", "exit_code": 50, "runs": 2})
        self.assertIn({"name": "Bäckup", "exit_code": -1, "runs": 1}, figures["events"])
        self.assertEqual(figures["speeds"][-1], {"speed": None, "calls": 2})
        # The JSON stays clean; the damaged lines are told on stderr.
        self.assertEqual(result.stderr.decode(), "korvex-stats: 6 lines not read: 9, 15, 16, 19, 20, 24\n")

    def test_since(self):
        result = run("--since", "2000-01-01", "--json", FIXTURE)
        self.assertEqual(result.returncode, 0, result.stderr)
        figures = json.loads(result.stdout)
        self.assertEqual((figures["bbs_calls"], figures["fax_calls"], figures["events_run"]), (2, 1, 4))
        self.assertEqual(figures["since"], "2000-01-01")
        self.assertEqual(list(figures["days"]), ["2000-01-01", "2000-01-02", "2000-01-03"])
        report = run("--since", "2000-01-01", FIXTURE).stdout.decode().splitlines()
        self.assertEqual(report[:3], ["KORVEX log, 2000-01-01 to 2000-01-03", "Log: %s, since 2000-01-01" % FIXTURE,
                                      "BBS calls 2, fax calls 1, events run 4"])
        same = run("--since=2000-01-01", "--json", FIXTURE)
        self.assertEqual(same.stdout, result.stdout)

    def test_directory_is_searched_for_the_log_in_any_case(self):
        shutil.copy(FIXTURE, os.path.join(self.dir, "korvex.log"))
        result = run("--json", self.dir)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(json.loads(result.stdout)["bbs_calls"], 7)
        here = subprocess.run([STATS, "--json"], capture_output=True, cwd=self.dir, timeout=30)
        self.assertEqual(here.returncode, 0, here.stderr)
        self.assertEqual(json.loads(here.stdout)["fax_calls"], 2)

    def test_report_fits_the_width_and_ends_with_the_unreadable_lines(self):
        for columns in ("60", "132"):
            result = run(FIXTURE, env_extra={"COLUMNS": columns})
            self.assertEqual(result.returncode, 0, result.stderr)
            lines = result.stdout.decode().splitlines()
            # All but the log's path, which is told whole.
            self.assertTrue(all(len(line) <= int(columns) for line in lines[2:]), columns)
            self.assertEqual(max(len(line) for line in lines[2:]), int(columns))
            self.assertEqual(lines[-1], "6 lines not read: 9, 15, 16, 19, 20, 24")
            self.assertIn("BBS calls 7, fax calls 2, events run 5", lines)
            self.assertIn("Calls a day, 1999-12-05 to 2000-01-03", lines)
            self.assertEqual(lines[:2], ["KORVEX log, 1999-12-20 to 2000-01-03", "Log: " + FIXTURE])

    def test_version_and_help(self):
        result = run("--version")
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout.decode(), "korvex-stats %s\n" % os.environ["KORVEX_VERSION"])
        result = run("--help")
        self.assertEqual(result.returncode, 0)
        for option in ("--since DATE", "--svg FILE", "--json", "--help", "--version"):
            self.assertIn(option, result.stdout.decode())

    def test_wrong_arguments_end_with_2_and_one_line(self):
        for args in (["--bogus"], ["--since", "2000-13-01"], ["--since"], ["--svg"], ["--json=1"],
                     [FIXTURE, FIXTURE], ["--since", "01-01-00", FIXTURE]):
            result = run(*args)
            self.assertEqual(result.returncode, 2, args)
            self.assertEqual(result.stdout, b"", args)
            self.assertEqual(result.stderr.decode().count("\n"), 1, args)
            self.assertTrue(result.stderr.startswith(b"korvex-stats: "), args)

    def test_missing_log_and_a_fifo_fail_without_waiting(self):
        result = run(os.path.join(self.dir, "nothing"))
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"No such file or directory", result.stderr)
        result = run(self.dir)
        self.assertEqual(result.returncode, 1)
        fifo = os.path.join(self.dir, "KORVEX.LOG")
        os.mkfifo(fifo)
        result = run(self.dir, timeout=10)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"not a plain file", result.stderr)

    def test_picture_replaces_a_link_without_following_it(self):
        victim = os.path.join(self.dir, "victim")
        with open(victim, "w") as file:
            file.write("keep me")
        picture = os.path.join(self.dir, "stats.svg")
        os.symlink(victim, picture)
        result = run("--svg", picture, "--json", FIXTURE)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertFalse(os.path.islink(picture))
        with open(victim) as file:
            self.assertEqual(file.read(), "keep me")
        self.assertEqual(sorted(os.listdir(self.dir)), ["stats.svg", "victim"])

    def test_picture_is_synced_before_it_replaces_the_old_one(self):
        picture = os.path.join(self.dir, "stats.svg")
        with open(picture, "w") as old:
            old.write("<svg/>")
        log = os.path.join(self.dir, "sync-order")
        # A sanitizer build must accept the preloaded library before it.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
        result = run("--svg", picture, "--json", FIXTURE,
                     env_extra={"LD_PRELOAD": shim_library(self), LOG_VARIABLE: log, "ASAN_OPTIONS": asan})
        self.assertEqual(result.returncode, 0, result.stderr)
        assert_synced_before_replacing(self, log, "stats.svg")

    def test_picture_refuses_to_replace_what_is_not_a_plain_file(self):
        fifo = os.path.join(self.dir, "fifo.svg")
        os.mkfifo(fifo)
        directory = os.path.join(self.dir, "dir.svg")
        os.mkdir(directory)
        for target, kind in ((fifo, "a FIFO"), (directory, "a directory"), ("/dev/null", "a device")):
            before = os.lstat(target)
            result = run("--svg", target, "--json", FIXTURE, timeout=10)
            self.assertEqual(result.returncode, 1, target)
            self.assertIn(f"cannot write the picture: {target}: {kind}".encode(), result.stderr)
            after = os.lstat(target)
            self.assertEqual((after.st_ino, after.st_mode), (before.st_ino, before.st_mode), target)
            # The figures still come out; only the picture is refused.
            self.assertEqual(json.loads(result.stdout)["bbs_calls"], 7, target)
        self.assertEqual(sorted(os.listdir(self.dir)), ["dir.svg", "fifo.svg"])
        self.assertFalse([name for name in os.listdir("/dev") if name.startswith("null.")])

    def test_picture_replaces_a_plain_file(self):
        picture = os.path.join(self.dir, "stats.svg")
        with open(picture, "w") as file:
            file.write("old")
        result = run("--svg", picture, FIXTURE)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(picture, "rb") as file:
            self.assertTrue(file.read().startswith(b"<?xml"))

    def test_big_log_of_one_line_is_read_without_holding_its_text(self):
        # 96 MB, almost all of it one line: the peak memory stays well under
        # the log's size, which reading the whole text at once cannot.
        log = os.path.join(self.dir, "KORVEX.LOG")
        size_mb = 96
        with open(log, "wb") as file:
            file.write(b"01-01-93 10:00:00 Incoming BBS Call! CONNECT 2400\r\n")
            chunk = b"x" * (1 << 20)
            for _ in range(size_mb):
                file.write(chunk)
            file.write(b"\r\n01-01-93 11:00:00 Incoming BBS Call! CONNECT 9600\r\n")
        with open(os.path.join(self.dir, "out.json"), "w+b") as out:
            child = subprocess.Popen([STATS, "--json", log], stdout=out, stderr=subprocess.DEVNULL)
            _, status, usage = os.wait4(child.pid, 0)
            child.returncode = os.waitstatus_to_exitcode(status)
            out.seek(0)
            figures = json.loads(out.read())
        self.assertEqual(child.returncode, 0)
        self.assertEqual(figures["bbs_calls"], 2)
        self.assertEqual(figures["unreadable_line_numbers"], [2])
        self.assertLess(usage.ru_maxrss, size_mb * 1024 // 2)  # kilobytes

    def test_picture_that_cannot_be_written_fails(self):
        result = run("--svg", os.path.join(self.dir, "no", "such", "dir.svg"), FIXTURE)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"cannot write the picture", result.stderr)


def png_pixels(path):
    """The RGB(A) pixels of an 8-bit, non-interlaced PNG, as rows of tuples."""
    with open(path, "rb") as file:
        data = file.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        chunk = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", chunk)
        elif kind == b"IDAT":
            idat += chunk
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0, header
    channels = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            left = line[x - channels] if x >= channels else 0
            up = previous[x]
            corner = previous[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + left) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + up) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                pred = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                line[x] = (line[x] + pred) & 0xFF
        rows.append([tuple(line[x:x + 3]) for x in range(0, stride, channels)])
        previous = line
    return width, height, rows


class Picture(TempDir, unittest.TestCase):
    def render(self, log):
        svg = os.path.join(self.dir, "stats.svg")
        result = run("--svg", svg, "--json", log)
        self.assertEqual(result.returncode, 0, result.stderr)
        root = ElementTree.parse(svg).getroot()  # well-formed XML, or this raises
        png = os.path.join(self.dir, "stats.png")
        subprocess.run(["rsvg-convert", "--width", "800", "--output", png, svg], check=True, timeout=60)
        return root, png_pixels(png)

    def test_fixture_picture_is_svg_with_its_charts_drawn(self):
        root, (width, height, rows) = self.render(FIXTURE)
        self.assertEqual(root.tag, SVG_NS + "svg")
        self.assertEqual(root.get("width"), "800")
        texts = ["".join(t.itertext()) for t in root.iter(SVG_NS + "text")]
        self.assertIn("KORVEX calls and events, 1999-12-20 to 2000-01-03", texts)
        for title in ("Calls a day, 1999-12-05 to 2000-01-03", "Calls by hour of the day", "Calls by weekday",
                      "Connection speeds, all calls", "Events run", "calls", "hour", "weekday"):
            self.assertIn(title, texts)
        self.assertIn("Bäckup (-1)", texts)
        self.assertEqual(width, 800)
        colours = {}
        for row in rows:
            for pixel in row:
                colours[pixel] = colours.get(pixel, 0) + 1
        # Not blank: the background, and bars of both series in their colours.
        self.assertEqual(rows[0][0], (255, 255, 255))
        self.assertGreater(colours.get(BBS_COLOUR, 0), 1000)
        self.assertGreater(colours.get(FAX_COLOUR, 0), 200)
        self.assertGreater(len(colours), 10)
        if os.environ.get("STATS_KEEP_PNG"):
            shutil.copy(os.path.join(self.dir, "stats.png"), os.environ["STATS_KEEP_PNG"])

    def test_empty_log_still_gives_a_picture(self):
        empty = os.path.join(self.dir, "KORVEX.LOG")
        open(empty, "wb").close()
        root, (width, height, rows) = self.render(empty)
        texts = ["".join(t.itertext()) for t in root.iter(SVG_NS + "text")]
        self.assertIn("KORVEX calls and events: none in this period", texts)
        self.assertGreater(len({pixel for row in rows for pixel in row}), 2)


if __name__ == "__main__":
    unittest.main()
