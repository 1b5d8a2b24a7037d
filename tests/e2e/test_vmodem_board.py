"""The sysop's board in the browser end to end: the page and its event
stream, the actions refused without the page's token or from another
Origin and never done by a GET, a peer of another user refused, a board
with its own users behind a logon, a spied line's bytes in the stream, and
headless Chromium (Debian's) showing a call on its node's tile within a
second, with a screenshot kept for a look."""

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

from test_vmodem_control import ctl, line_of
from test_vmodem_kit import TIMEOUT, Caller, LineProgram, VirtualModem, answered_call, negotiated

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"


def board_modem(case, args=()):
    modem = VirtualModem(case, links=("COM1", "COM2"), args=["--control", "ctl.sock", "--board", "127.0.0.1:0", *args])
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

    def next(self):
        while True:
            line = self.answer.readline()
            if not line:
                raise AssertionError("the stream ended")
            if line.startswith(b"data: "):
                return json.loads(line[6:])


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
                                         "--window-size=1100,700", "--no-first-run", url],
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

    def test_a_call_shows_on_its_tile_within_a_second_and_the_buttons_act(self):
        modem = board_modem(self)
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
        # The spy pane draws the line's ANSI screen, CP437 art and colours.
        browser.evaluate("document.querySelector('#line-1 button:last-child').click()")
        browser.wait("document.getElementById('spy-text') !== null")
        time.sleep(0.2)  # the pane's stream is on the line before the BBS writes
        first.write(b"\x1b[2J\x1b[1;33m\xc9\xcd\xcd\xcd\xcd\xcd\xcd\xbb\r\n\xba Menu \xba\r\n\xc8\xcd\xcd\xcd\xcd"
                    b"\xcd\xcd\xbc\x1b[0m\r\n\x1b[1;36m\xb0\xb1\xb2\xdb KORVEX spy \xdb\xb2\xb1\xb0\x1b[0m\x1b[5;20HThere")
        caller.expect(b"There")
        browser.wait("document.getElementById('spy-text').textContent.includes('There')")
        rows = browser.evaluate("document.getElementById('spy-text').textContent").split("\n")
        self.assertEqual(rows[0].rstrip(), "╔══════╗")
        self.assertEqual(rows[1].rstrip(), "║ Menu ║")
        self.assertEqual(rows[3].rstrip(), "░▒▓█ KORVEX spy █▓▒░")
        self.assertEqual(rows[4].rstrip(), " " * 19 + "There")
        self.assertEqual(browser.evaluate(
            "[...document.querySelectorAll('#spy-text span')].find(s => s.textContent.includes('KORVEX')).className"),
            "f14 b0")
        time.sleep(1.2)  # the running figures come every second
        shot = os.environ.get("BOARD_SCREENSHOT") or os.path.join(modem.directory, "board.png")
        browser.screenshot(shot)
        with open(shot, "rb") as png:
            self.assertEqual(png.read(8), b"\x89PNG\r\n\x1a\n")


if __name__ == "__main__":
    unittest.main()
