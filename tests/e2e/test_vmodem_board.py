"""The sysop's board in the browser end to end: the page and its event
stream, the actions refused without the page's token or from another
Origin and never done by a GET, a peer of another user refused, a board
with its own users behind a logon, a spied line's bytes in the stream, the
node directories' figures for today and the month (the modem's clock moved
by libfaketime) counted again after a call, a failing directory shown as
its error, and headless Chromium (Debian's) showing a call on its node's
tile within a second, the figures' charts and the spied line's CP437 art in
the callers' terminal, with a screenshot kept for a look."""

import base64
import fcntl
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from harness import FAKETIME_LIBRARY
from test_vmodem_control import ctl, line_of
from test_vmodem_kit import TIMEOUT, Caller, LineProgram, VirtualModem, answered_call, negotiated, vmodem_binary

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"

# The modem's clock for the figures: today is the 15th of March 2026.
FAKED_NOW = "@2026-03-15 12:00:00"
# Two nodes' logs around that day: calls of February, of the month, of today.
NODE_LOGS = {
    "node1": ("============================================================\r\n"
              "           *** LOG STARTED 02-20-26 09:00:00 ***\r\n"
              "============================================================\r\n"
              "02-28-26 23:59:00 Incoming BBS Call! CONNECT 2400\r\n"
              "03-01-26 00:00:05 Incoming BBS Call! CONNECT 2400\r\n"
              "03-10-26 14:00:00 Incoming Fax Call! CONNECT 9600/FAX\r\n"
              "03-14-26 23:59:59 Incoming BBS Call! CONNECT 14400\r\n"
              "03-15-26 00:00:01 Incoming BBS Call! CONNECT 14400\r\n"
              "03-15-26 03:30:02 Nightly Maintenance Errorlevel = 50\r\n"
              "03-15-26 09:30:00 Incoming Fax Call! CONNECT FAX\r\n"),
    "node2": ("03-02-26 08:00:00 Incoming BBS Call! CONNECT 2400\r\n"
              "03-15-26 10:00:00 Incoming BBS Call! CONNECT 33600\r\n"
              "03-15-26 11:00:00 Incoming BBS Call! CONNECT 33600\r\n"),
}
# What the board shows of them: (bbs, fax, events) today and this month.
NODE_FIGURES = {"node1": ((1, 1, 1), (3, 2, 1)), "node2": ((2, 0, 0), (3, 0, 0))}


def node_directories(case):
    """node1 and node2 with their logs, and nolog: a node without one."""
    directory = tempfile.mkdtemp(prefix="vmodem-board-nodes-")
    case.addCleanup(shutil.rmtree, directory, True)
    for name, log in NODE_LOGS.items():
        os.makedirs(os.path.join(directory, name))
        with open(os.path.join(directory, name, "KORVEX.LOG"), "w", newline="") as out:
            out.write(log)
    os.makedirs(os.path.join(directory, "nolog"))
    return [os.path.join(directory, name) for name in ("node1", "node2", "nolog")]


def faked_clock(case):
    """The environment that starts the modem's wall clock (and its
    korvex-stats runs') at FAKED_NOW; its monotonic clock stays real."""
    if not os.path.exists(FAKETIME_LIBRARY):
        case.skipTest("libfaketime is not installed")
    env = dict(os.environ, TZ="UTC", FAKETIME=FAKED_NOW, FAKETIME_DONT_RESET="1", FAKETIME_DONT_FAKE_MONOTONIC="1")
    env["LD_PRELOAD"] = ":".join(filter(None, [env.get("LD_PRELOAD"), FAKETIME_LIBRARY]))
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    return env


def figures_modem(case):
    nodes = node_directories(case)
    args = [item for node in nodes for item in ("--node-dir", node)]
    modem = board_modem(case, args=args, env=faked_clock(case))
    modem.nodes = nodes
    return modem


def board_modem(case, args=(), env=None):
    modem = VirtualModem(case, links=("COM1", "COM2"), args=["--control", "ctl.sock", "--board", "127.0.0.1:0", *args],
                         env=env)
    modem.socket = modem.path("ctl.sock")
    modem.board = int(modem.wait_log(rb"board on http://127\.0\.0\.1:(\d+)/").group(1))
    modem.url = f"http://127.0.0.1:{modem.board}"
    return modem


def fetch(url, data=None, headers=None, method=None, auth=None):
    request = urllib.request.Request(url, data=data, headers=headers or {}, method=method)
    if auth:
        request.add_header("Authorization", "Basic " + base64.b64encode(auth.encode()).decode())
    try:
        with urllib.request.urlopen(request, timeout=TIMEOUT) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as refused:
        return refused.code, refused.read()


def token_of(page):
    return re.search(rb'name="board-token" content="([0-9a-f]{32})"', page).group(1).decode()


class Events:
    """An event stream read line by line."""

    def __init__(self, case, url):
        self.answer = urllib.request.urlopen(url, timeout=TIMEOUT)
        case.addCleanup(self.answer.close)

    def next(self, name=None, deadline=None):
        """The next event's data called `name` (None: an unnamed one)."""
        called = None
        while True:
            if deadline is not None and time.monotonic() > deadline:
                raise AssertionError(f"no {name or 'status'} event in time")
            line = self.answer.readline()
            if not line:
                raise AssertionError("the stream ended")
            if line.startswith(b"event: "):
                called = line[7:].strip().decode()
            elif line.startswith(b"data: "):
                if called == name:
                    return json.loads(line[6:])
            elif line == b"\n":
                called = None

    def figures(self, settled):
        """The first figures for which `settled(figures)` holds."""
        deadline = time.monotonic() + TIMEOUT
        figures = None
        while time.monotonic() < deadline:
            try:
                figures = self.next("figures", deadline)
            except AssertionError:
                break
            if settled(figures):
                return figures
        raise AssertionError(f"the figures never settled: {figures}")


def counted(period):
    figures = period["figures"]
    return figures["bbs"], figures["fax"], figures["events"]


def all_counted(figures):
    return all("pending" not in node[period] for node in figures["nodes"] for period in ("today", "month"))


class Board(unittest.TestCase):

    def test_actions_need_a_post_from_the_page_with_its_token(self):
        modem = board_modem(self)
        status, page = fetch(modem.url + "/")
        self.assertEqual(status, 200)
        token = token_of(page)
        down = json.dumps({"command": "down", "line": "2"}).encode()
        origin = {"Origin": modem.url, "Content-Type": "application/json"}
        for name, headers, method, code in (
                ("no token", origin, "POST", 403),
                ("a wrong token", {**origin, "X-Board-Token": "0" * 32}, "POST", 403),
                ("another site", {"Origin": "http://evil.example", "X-Board-Token": token}, "POST", 403),
                ("no Origin", {"X-Board-Token": token}, "POST", 403),
                ("a GET", {**origin, "X-Board-Token": token}, "GET", 405)):
            with self.subTest(name):
                got, _ = fetch(modem.url + "/action", data=down if method == "POST" else None, headers=headers,
                               method=method)
                self.assertEqual(got, code)
                self.assertFalse(line_of(modem, "COM2")["held"])
        got, answer = fetch(modem.url + "/action", data=down, headers={**origin, "X-Board-Token": token})
        self.assertEqual((got, json.loads(answer)), (200, {"ok": True}))
        self.assertTrue(line_of(modem, "COM2")["held"])
        got, answer = fetch(modem.url + "/action", data=b'{"command":"hangup","line":"9"}',
                            headers={**origin, "X-Board-Token": token})
        self.assertEqual(json.loads(answer)["error"], "no such line: 9 (1 to 2 or a link)")

    def test_the_event_stream_tells_a_ring_and_the_spy_stream_the_bbs_bytes(self):
        modem = board_modem(self)
        line = LineProgram(self, modem.path("COM1"))
        line.command("ATE0")
        events = Events(self, modem.url + "/events")
        self.assertEqual(events.next()["lines"][0]["state"], "free")
        caller = Caller(self, modem.port)
        line.expect(b"RING")
        while (state := events.next()["lines"][0])["state"] != "ringing":
            pass
        self.assertEqual(state["caller"]["address"], "127.0.0.1")
        line.write(b"ATA\r")
        line.expect(b"CONNECT")
        negotiated(caller, line)
        spy = Events(self, modem.url + "/spy?line=1")
        time.sleep(0.2)  # the spy is on the line before the BBS writes
        line.write(b"\xc9\xcd\xbb Welcome")
        caller.expect(b"\xc9\xcd\xbb Welcome")
        seen = ""
        while "Welcome" not in seen:
            seen += spy.next()
        self.assertEqual(seen, "╔═╗ Welcome")

    def test_a_name_other_than_the_loopbacks_is_refused(self):
        modem = board_modem(self)
        self.assertEqual(fetch(modem.url + "/", headers={"Host": f"evil.example:{modem.board}"})[0], 403)
        self.assertEqual(fetch(f"http://localhost:{modem.board}/")[0], 200)

    def test_the_modem_stops_cleanly_with_boards_and_spies_open(self):
        modem = board_modem(self)
        events = Events(self, modem.url + "/events")
        events.next()
        Events(self, modem.url + "/spy?line=2")
        time.sleep(0.3)  # both streams parked, waiting for news
        modem.stop()
        self.assertEqual(modem.process.returncode, 0, modem.log)

    def test_a_peer_of_another_user_is_refused(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to connect as another user")
        modem = board_modem(self)
        probe = ("import urllib.request, urllib.error, sys\n"
                 "try:\n"
                 f"    urllib.request.urlopen('{modem.url}/', timeout=10)\n"
                 "    print(200)\n"
                 "except urllib.error.HTTPError as e:\n"
                 "    print(e.code)\n")
        ended = subprocess.run(["python3", "-c", probe], capture_output=True, text=True, timeout=TIMEOUT,
                               user="nobody", cwd="/")
        self.assertEqual(ended.stdout.strip(), "403", ended.stderr)
        modem.wait_log(rb"board: refused a peer that is not this user on the loopback")
        self.assertEqual(fetch(modem.url + "/")[0], 200)

    def test_the_figures_of_each_node_directory_are_todays_and_the_months_and_a_failing_one_its_error(self):
        modem = figures_modem(self)
        figures = Events(self, modem.url + "/events").figures(all_counted)
        nodes = {os.path.basename(node["directory"]): node for node in figures["nodes"]}
        self.assertEqual(list(nodes), ["node1", "node2", "nolog"])
        for name, (today, month) in NODE_FIGURES.items():
            with self.subTest(name):
                self.assertEqual(nodes[name]["today"]["since"], "2026-03-15")
                self.assertEqual(nodes[name]["month"]["since"], "2026-03-01")
                self.assertEqual(counted(nodes[name]["today"]), today)
                self.assertEqual(counted(nodes[name]["month"]), month)
        node1 = nodes["node1"]
        self.assertEqual(node1["today"]["figures"]["hours"][0], [1, 0])
        self.assertEqual(node1["today"]["figures"]["hours"][9], [0, 1])
        self.assertEqual(node1["month"]["figures"]["days"][0], ["2026-03-01", 1, 0])
        self.assertEqual(node1["month"]["figures"]["speeds"], [[2400, 1], [9600, 1], [14400, 2], [None, 1]])
        for period in ("today", "month"):
            self.assertEqual(nodes["nolog"][period]["error"],
                             f"cannot read the log: {modem.nodes[2]}/KORVEX.LOG: No such file or directory")
        self.assertIsNone(modem.process.poll())
        # Stopped with a count going (a call just ended), the modem ends cleanly all the same.
        answered_call(self, modem)[1].close()
        modem.wait_log(rb"call on COM1 ")
        modem.stop()
        self.assertEqual(modem.process.returncode, 0, modem.log)

    def test_the_figures_are_counted_again_when_a_call_ends(self):
        modem = figures_modem(self)
        events = Events(self, modem.url + "/events")
        events.figures(all_counted)
        line, caller = answered_call(self, modem)
        # The node writes its line as it answers; the board counts once the call is over.
        with open(os.path.join(modem.nodes[1], "KORVEX.LOG"), "a", newline="") as log:
            log.write("03-15-26 12:00:01 Incoming BBS Call! CONNECT 33600\r\n")
        caller.close()
        figures = events.figures(lambda f: all_counted(f) and counted(f["nodes"][1]["today"]) == (3, 0, 0) and
                                 counted(f["nodes"][1]["month"]) == (4, 0, 0))
        self.assertEqual(counted(figures["nodes"][0]["today"]), NODE_FIGURES["node1"][0])

    def test_with_no_board_open_nothing_is_counted_and_the_next_board_counts_again(self):
        modem = figures_modem(self)
        events = Events(self, modem.url + "/events")
        events.figures(all_counted)
        events.answer.close()

        def wake_ups():
            with open(f"/proc/{modem.process.pid}/task/{modem.process.pid}/status") as status:
                return sum(int(line.split()[1]) for line in status if "ctxt_switches" in line)

        # The board's once-a-second look goes on until the closed stream is
        # noticed (at its next push) and stops at the look after that.
        deadline = time.monotonic() + TIMEOUT
        before = wake_ups()
        while True:
            time.sleep(3)
            now = wake_ups()
            if now - before <= 1:
                break
            self.assertLess(time.monotonic(), deadline, "the modem is still woken with no board open")
            before = now
        line, caller = answered_call(self, modem)
        with open(os.path.join(modem.nodes[1], "KORVEX.LOG"), "a", newline="") as log:
            log.write("03-15-26 12:00:01 Incoming BBS Call! CONNECT 33600\r\n")
        caller.close()
        modem.wait_log(rb"call on COM1 ")
        later = Events(self, modem.url + "/events")
        later.figures(lambda f: all_counted(f) and counted(f["nodes"][1]["today"]) == (3, 0, 0))

    def test_the_spys_terminal_is_the_callers_pages_one_copy_in_the_program(self):
        modem = board_modem(self)
        status, script = fetch(modem.url + "/xterm.js")
        self.assertEqual(status, 200)
        self.assertIn(b"disableStdin", script)
        with open(vmodem_binary(), "rb") as program:
            self.assertEqual(program.read().count(script), 1)
        status, page = fetch(modem.url + "/cp437.js")
        self.assertEqual(status, 200)
        self.assertIn(b"const CgaPalette", page)

    def test_a_node_directory_needs_korvex_stats_beside_the_modem(self):
        directory = tempfile.mkdtemp(prefix="vmodem-board-alone-")
        self.addCleanup(shutil.rmtree, directory, True)
        alone = os.path.join(directory, "vmodem")
        shutil.copy(vmodem_binary(), alone)
        ended = subprocess.run([alone, "--listen", "127.0.0.1:0", "--board", "127.0.0.1:0", "--node-dir", directory,
                                "COM1"], cwd=directory, capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(ended.returncode, 2)
        self.assertIn(f"--node-dir needs korvex-stats beside this program, and there is none at "
                      f"{directory}/korvex-stats", ended.stderr)
        ended = subprocess.run([vmodem_binary(), "--listen", "127.0.0.1:0", "--node-dir", directory, "COM1"],
                               cwd=directory, capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual((ended.returncode, ended.stderr.strip()), (2, "korvex-vmodem: --node-dir goes with --board"))

    def test_a_board_with_users_asks_for_a_logon(self):
        directory = tempfile.mkdtemp(prefix="vmodem-board-users-")
        self.addCleanup(shutil.rmtree, directory, True)
        hashed = subprocess.run(["openssl", "passwd", "-6", "-salt", "boardsalt", "s3cret"], capture_output=True,
                                text=True, check=True).stdout.strip()
        users = os.path.join(directory, "users")
        with open(users, "w") as out:
            out.write(f"sysop:{hashed}\n")
        modem = board_modem(self, args=["--board-users", users])
        self.assertEqual(fetch(modem.url + "/")[0], 401)
        self.assertEqual(fetch(modem.url + "/", auth="sysop:wrong")[0], 401)
        self.assertEqual(fetch(modem.url + "/", auth="sysop:s3cret")[0], 200)


class Cdp:
    """Headless Chromium driven over its DevTools pipe (file descriptors 3 and 4)."""

    def __init__(self, case, url):
        self.profile = tempfile.mkdtemp(prefix="vmodem-chromium-")
        case.addCleanup(shutil.rmtree, self.profile, True)
        to_chromium, self.commands = os.pipe()
        self.answers, from_chromium = os.pipe()

        def descriptors():
            # Chromium reads commands on 3 and answers on 4; the pipes' own
            # numbers may be those, so they move out of the way first.
            high_in = fcntl.fcntl(to_chromium, fcntl.F_DUPFD, 10)
            high_out = fcntl.fcntl(from_chromium, fcntl.F_DUPFD, 10)
            os.dup2(high_in, 3)
            os.dup2(high_out, 4)

        self.process = subprocess.Popen([CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu",
                                         "--remote-debugging-pipe", f"--user-data-dir={self.profile}",
                                         "--window-size=1100,1100", "--no-first-run", url],
                                        preexec_fn=descriptors, close_fds=False,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        os.close(to_chromium)
        os.close(from_chromium)
        case.addCleanup(self.close)
        self.next_id = 0
        self.pending = b""
        deadline = time.monotonic() + 30
        while True:
            pages = [t for t in self.call("Target.getTargets")["targetInfos"] if t["type"] == "page"]
            if pages:
                break
            if time.monotonic() > deadline:
                raise AssertionError("chromium opened no page")
            time.sleep(0.1)
        self.session = self.call("Target.attachToTarget", targetId=pages[0]["targetId"], flatten=True)["sessionId"]

    def call(self, method, session=None, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        os.write(self.commands, json.dumps(message).encode() + b"\0")
        while True:
            while b"\0" not in self.pending:
                chunk = os.read(self.answers, 1 << 20)
                if not chunk:
                    raise AssertionError("chromium went away")
                self.pending += chunk
            raw, self.pending = self.pending.split(b"\0", 1)
            answer = json.loads(raw)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise AssertionError(f"{method}: {answer['error']}")
                return answer["result"]

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", session=self.session, expression=expression, returnByValue=True)
        return result["result"].get("value")

    def wait(self, expression, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            value = self.evaluate(expression)
            if value:
                return time.monotonic()
            if time.monotonic() > deadline:
                raise AssertionError(f"never true in the page: {expression}")
            time.sleep(0.02)

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", session=self.session, format="png")["data"]
        with open(path, "wb") as out:
            out.write(base64.b64decode(data))

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for fd in (self.commands, self.answers):
            try:
                os.close(fd)
            except OSError:
                pass


@unittest.skipUnless(os.access(CHROMIUM, os.X_OK), "chromium is not installed (scripts/packages)")
class InChromium(unittest.TestCase):

    def test_a_call_shows_on_its_tile_within_a_second_the_figures_their_charts_and_the_spy_its_cp437(self):
        modem = figures_modem(self)
        first = LineProgram(self, modem.path("COM1"))
        first.command("ATE0")
        second = LineProgram(self, modem.path("COM2"))
        second.command("ATE0")
        browser = Cdp(self, modem.url + "/")
        browser.wait("document.querySelector('#line-1.free') !== null")
        rang = time.monotonic()
        caller = Caller(self, modem.port)
        shown = browser.wait("document.querySelector('#line-1.ringing') !== null")
        self.assertLess(shown - rang, 1.0)
        first.expect(b"RING")
        first.write(b"ATA\r")
        first.expect(b"CONNECT")
        negotiated(caller, first)
        browser.wait("document.querySelector('#line-1.connected') !== null")
        self.assertIn("127.0.0.1", browser.evaluate("document.querySelector('#line-1 .caller').textContent"))
        self.assertEqual(browser.evaluate("document.querySelector('#line-1 .speed').textContent"), "CONNECT 33600")
        # The page's own Down button on line 2, with its token.
        browser.evaluate("document.querySelector('#line-2 button').click()")
        browser.wait("document.querySelector('#line-2.held') !== null")
        self.assertTrue(line_of(modem, "COM2")["held"])
        # The same action from a script without the page's token is refused.
        status = browser.call("Runtime.evaluate", session=browser.session, awaitPromise=True, returnByValue=True,
                              expression="fetch('/action', {method: 'POST', body: "
                                         "'{\"command\":\"up\",\"line\":\"2\"}'}).then(r => r.status)")
        self.assertEqual(status["result"]["value"], 403)
        self.assertTrue(line_of(modem, "COM2")["held"])
        # The figures of the node directories, with their charts.
        browser.wait("document.querySelector('#node-2 .month .bbs') !== null && "
                     "document.querySelector('#node-3 .today .error') !== null")
        text = "document.querySelector('{}').textContent"
        self.assertEqual(browser.evaluate(text.format("#node-1 .today .counts")), "calls 2 BBS 1 fax 1 events 1 ")
        self.assertEqual(browser.evaluate(text.format("#node-1 .month .counts")), "calls 5 BBS 3 fax 2 events 1 ")
        self.assertEqual(browser.evaluate(text.format("#node-2 .today .bbs")), "BBS 2")
        self.assertIn("cannot read the log", browser.evaluate(text.format("#node-3 .month .error")))
        # Today's bars by the hour (00 and 09); the month's a day, the 15th's two high.
        self.assertEqual(browser.evaluate("document.querySelectorAll('#node-1 .today svg rect').length"), 2)
        self.assertEqual(browser.evaluate("document.querySelectorAll('#node-1 .month svg rect').length"), 5)
        self.assertEqual(browser.evaluate(
            "[...document.querySelectorAll('#node-1 .month svg text')].map(t => t.textContent).slice(-1)[0]"), "2")
        # The spy pane is the callers' terminal, read-only: CP437 art and the PC's colours.
        browser.evaluate("document.querySelector('#line-1 button:last-child').click()")
        browser.wait("document.querySelector('#spy-screen .xterm') !== null")
        time.sleep(0.2)  # the pane's stream is on the line before the BBS writes
        first.write(b"\x1b[2J\x1b[1;33m\xc9\xcd\xcd\xcd\xcd\xcd\xcd\xbb\r\n\xba Menu \xba\r\n\xc8\xcd\xcd\xcd\xcd"
                    b"\xcd\xcd\xbc\x1b[0m\r\n\x1b[1;36m\xb0\xb1\xb2\xdb KORVEX spy \xdb\xb2\xb1\xb0\x1b[0m\r\n"
                    b"\x1b[44;37m\x01\x02\x03 \x0e \x7f\x1b[0m\x1b[6;20HThere")
        caller.expect(b"There")
        row = "korvexSpy.buffer.active.getLine({}).translateToString(true)"
        browser.wait(row.format(5) + ".includes('There')")
        self.assertEqual([browser.evaluate(row.format(y)) for y in range(6)],
                         ["╔══════╗", "║ Menu ║", "╚══════╝", "░▒▓█ KORVEX spy █▓▒░", "☺☻♥ ♫ ⌂", " " * 19 + "There"])
        self.assertEqual(browser.evaluate("[korvexSpy.cols, korvexSpy.rows, korvexSpy.options.disableStdin]"),
                         [80, 25, True])
        cell = "korvexSpy.buffer.active.getLine({}).getCell({})"
        # Bright cyan: cyan (6) in bold, drawn bright; white on blue below.
        self.assertEqual(browser.evaluate(f"[{cell.format(3, 5)}.getFgColor(), !!{cell.format(3, 5)}.isBold()]"), [6, True])
        self.assertEqual(browser.evaluate(f"[{cell.format(4, 0)}.getFgColor(), {cell.format(4, 0)}.getBgColor()]"),
                         [7, 4])
        self.assertEqual(browser.evaluate("korvexSpy.options.theme.brightCyan"), "#55ffff")
        # A key pressed in the pane never reaches the call.
        browser.evaluate("korvexSpy.focus()")
        browser.call("Input.insertText", session=browser.session, text="typed")
        browser.call("Input.dispatchKeyEvent", session=browser.session, type="keyDown", key="Enter", code="Enter",
                     windowsVirtualKeyCode=13, text="\r")
        self.assertNotIn(b"typed", first.quiet_for(0.5))
        time.sleep(1.2)  # the running figures come every second
        shot = os.environ.get("BOARD_SCREENSHOT") or os.path.join(modem.directory, "board.png")
        browser.screenshot(shot)
        with open(shot, "rb") as png:
            self.assertEqual(png.read(8), b"\x89PNG\r\n\x1a\n")


if __name__ == "__main__":
    unittest.main()
