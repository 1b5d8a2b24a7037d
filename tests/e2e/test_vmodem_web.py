"""Browser callers end to end: the WebSocket endpoint with a client of the
tests' own (the call's rules, its status messages and close reasons, the
Origin check, the telnet subprotocol), and the page in headless Chromium
(Debian's chromium and chromium-driver, driven by python3-selenium): the
BBS's CP437 frame in its colours, keys reaching the BBS, NO CARRIER, and
all lines busy for a second page."""

import json
import os
import shutil
import tempfile
import time
import unittest

from test_vmodem_callers import read_caller_file, wait_for
from test_vmodem_kit import IAC, WILL, LineProgram, VirtualModem, faketime_environment, set_clock_offset
from websocket_client import WebSocketCaller


def web_modem(case, args=(), **options):
    modem = VirtualModem(case, args=["--web", "127.0.0.1:0", *args], **options)
    modem.web_port = int(modem.wait_log(rb"listening on 127\.0\.0\.1:(\d+) \(web\)").group(1))
    return modem


def dial(case, port, **options):
    caller = WebSocketCaller(port, **options)
    case.addCleanup(caller.close)
    return caller


class WebSocketCalls(unittest.TestCase):

    def test_a_call_rings_connects_carries_bytes_and_ends_with_no_carrier(self):
        modem = web_modem(self)
        line = LineProgram(self, modem.path("COM1"))
        line.command("ATE0")
        line.command("AT+VCID=1")
        caller = dial(self, modem.web_port, path="/call?rows=30&cols=90")
        self.assertTrue(caller.accepted, caller.headers)
        self.assertIn("Sec-WebSocket-Protocol: binary", caller.headers)
        caller.wait(lambda: caller.texts, "ringing")
        self.assertEqual(json.loads(caller.texts[0]), {"status": "ringing"})
        line.expect(b"NMBR = 127.0.0.1\r\n")
        line.write(b"ATA\r")
        line.expect(b"CONNECT 33600\r\n")
        caller.wait(lambda: len(caller.texts) > 1, "connected")
        self.assertEqual(json.loads(caller.texts[1]), {"status": "connected", "speed": 33600})
        facts = read_caller_file(modem.path("COM1.caller"))
        self.assertEqual((facts["PROTOCOL"], facts["ROWS"], facts["COLUMNS"]), ("websocket", "30", "90"))
        every = bytes(range(256))
        caller.send(every + b"<end>")
        self.assertEqual(line.expect(b"<end>"), every + b"<end>")
        line.write(every + b"<back>")
        caller.wait(lambda: caller.data.endswith(b"<back>"), "the line's bytes")
        self.assertEqual(caller.data, every + b"<back>")
        line.close(hupcl=True)  # the BBS hangs up
        caller.wait(lambda: caller.closed, "the close frame")
        self.assertEqual(caller.closed, (1000, "NO CARRIER"))
        modem.wait_log(rb"call on COM1 from 127\.0\.0\.1 port \d+: answered on ring 1, .*261 bytes in, 262 bytes out")

    def test_a_caller_who_finds_all_lines_busy_is_told_so_in_the_close(self):
        modem = web_modem(self)
        line = LineProgram(self, modem.path("COM1"))
        line.command("ATE0")
        first = dial(self, modem.web_port)
        line.expect(b"RING")
        second = dial(self, modem.web_port)
        second.wait(lambda: second.closed, "the close frame")
        self.assertEqual(second.closed, (1000, "All lines are busy. Please call again later."))
        first.close()

    def test_only_the_pages_own_origin_or_the_named_ones_may_call(self):
        modem = web_modem(self, ["--web-origin", "https://bbs.example.org"])
        line = LineProgram(self, modem.path("COM1"))
        line.command("ATE0")
        refused = dial(self, modem.web_port, origin="http://evil.example")
        self.assertFalse(refused.accepted)
        modem.wait_log(rb"refused a call from 127\.0\.0\.1: origin http://evil\.example not allowed")
        named = dial(self, modem.web_port, origin="https://bbs.example.org")
        self.assertTrue(named.accepted)
        line.expect(b"RING")
        named.close()
        own = web_modem(self)
        own_line = LineProgram(self, own.path("COM1"))
        own_line.command("ATE0")
        host = f"127.0.0.1:{own.web_port}"
        self.assertFalse(dial(self, own.web_port, origin="http://127.0.0.1:1").accepted)
        self.assertTrue(dial(self, own.web_port, origin=f"http://{host}").accepted)

    def test_behind_a_proxy_the_call_has_the_address_its_header_carries(self):
        modem = web_modem(self, ["--proxy-from", "127.0.0.1"])
        line = LineProgram(self, modem.path("COM1"))
        line.command("ATE0")
        line.command("AT+VCID=1")
        caller = dial(self, modem.web_port, preface=b"PROXY TCP4 192.0.2.7 127.0.0.1 51234 443\r\n")
        self.assertTrue(caller.accepted, caller.headers)
        line.expect(b"NMBR = 192.0.2.7\r\n")
        line.write(b"ATA\r")
        line.expect(b"CONNECT 33600\r\n")
        facts = read_caller_file(modem.path("COM1.caller"))
        self.assertEqual((facts["ADDRESS"], facts["PORT"]), ("192.0.2.7", "51234"))
        caller.close()
        modem.wait_log(rb"call on COM1 from 192\.0\.2\.7 port 51234: answered")

    def test_the_telnet_subprotocol_speaks_telnet(self):
        modem = web_modem(self)
        line = LineProgram(self, modem.path("COM1"))
        line.command("ATE0")
        caller = dial(self, modem.web_port, protocols=("telnet",))
        self.assertIn("Sec-WebSocket-Protocol: telnet", caller.headers)
        caller.wait(lambda: bytes([IAC, WILL, 1]) in caller.data, "the modem's offers")
        line.write(b"ATA\r")
        line.expect(b"CONNECT 33600\r\n")
        caller.send(b"a\xff\xffb<end>")  # 0xFF doubled, as telnet sends it
        self.assertEqual(line.expect(b"<end>"), b"a\xffb<end>")

    def test_an_idle_call_is_pinged_and_a_peer_that_stops_answering_is_dropped(self):
        # The modem's clock moves only when told, and a page load wakes its
        # loop to look: 30 s of silence bring a ping, 60 s without an answer
        # the end, however late this machine runs.
        directory = self.enterContext(tempfile.TemporaryDirectory())
        clock = os.path.join(directory, "faketime")
        set_clock_offset(clock, "+0")
        env = faketime_environment(FAKETIME_TIMESTAMP_FILE=clock, FAKETIME_NO_CACHE="1")
        modem = web_modem(self, env=env, directory=directory)
        line = LineProgram(self, modem.path("COM1"))
        line.command("ATE0")
        caller = dial(self, modem.web_port)
        line.expect(b"RING")
        line.write(b"ATA\r")
        line.expect(b"CONNECT 33600\r\n")
        caller.wait(lambda: len(caller.texts) > 1, "connected")

        def after(seconds):
            set_clock_offset(clock, f"+{seconds}")
            import urllib.request
            with urllib.request.urlopen(f"http://127.0.0.1:{modem.web_port}/", timeout=15) as page:
                page.read()

        after(20)
        caller.read_once(0.2)
        self.assertEqual(caller.pings, [], "a ping before 30 s of silence")
        after(31)
        caller.wait(lambda: len(caller.pings) == 1, "a ping after 30 s of silence")
        # The answer is taken before the clock moves on: bytes sent after it
        # reach the line only once the modem has read it.
        caller.send(b"<answered>")
        line.expect(b"<answered>")
        # Answered, the call goes on past 60 s: the answer counts as life.
        after(62)
        caller.wait(lambda: len(caller.pings) == 2, "a ping 30 s after the answer")
        caller.send(b"still here")
        line.expect(b"still here")
        line.write(b"so am I")
        caller.wait(lambda: caller.data.endswith(b"so am I"), "the line's bytes")
        self.assertFalse(caller.ended)
        caller.answers_pings = False
        after(93)
        caller.wait(lambda: len(caller.pings) == 3, "a ping to the peer gone quiet")
        self.assertFalse(caller.ended)
        after(124)  # 60 s since the last answer
        caller.wait(lambda: caller.ended, "the end of a call whose peer no longer answers")
        line.expect(b"\r\nNO CARRIER\r\n")
        modem.wait_log(rb"call on COM1 from 127\.0\.0\.1 port \d+: answered on ring 1, .*\(the caller left\)")

    def test_the_page_and_its_terminal_come_from_the_modem_itself(self):
        modem = web_modem(self)
        import urllib.request
        with urllib.request.urlopen(f"http://127.0.0.1:{modem.web_port}/") as page:
            html = page.read().decode()
            self.assertIn("default-src 'self'", page.headers["Content-Security-Policy"])
        self.assertIn('<script src="/xterm.js">', html)
        self.assertNotIn("//", html.replace("http://", "").split("<main>")[0].replace("<!DOCTYPE html>", ""))
        with urllib.request.urlopen(f"http://127.0.0.1:{modem.web_port}/xterm.js") as script:
            self.assertIn(b"Terminal", script.read())


CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")


def browser(case):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    profile = case.enterContext(tempfile.TemporaryDirectory())
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}",
                 "--window-size=900,700"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    case.addCleanup(driver.quit)
    return driver


def screen_line(driver, row):
    return driver.execute_script(
        "return window.korvexTerminal.buffer.active.getLine(arguments[0]).translateToString(true);", row)


# The stand-in BBS's greeting: a CP437 double frame in bright cyan on blue.
GREETING = (b"\x1b[2J\x1b[H\x1b[1;36;44m\xc9" + b"\xcd" * 20 + b"\xbb\r\n\xba  Welcome, caller!  \xba\r\n\xc8" +
            b"\xcd" * 20 + b"\xbc\x1b[0m\r\n")


@unittest.skipUnless(CHROMIUM and CHROMEDRIVER, "Debian's chromium and chromium-driver are not installed")
class PageInChromium(unittest.TestCase):

    def test_the_greeting_shows_in_cp437_and_colour_keys_reach_the_bbs_and_its_hang_up_shows(self):
        try:
            import selenium  # noqa: F401
        except ImportError:
            self.skipTest("python3-selenium is not installed")
        modem = web_modem(self)
        line = LineProgram(self, modem.path("COM1"))
        line.command("ATE0")
        driver = browser(self)
        driver.get(f"http://127.0.0.1:{modem.web_port}/")
        line.expect(b"RING")
        wait_for(self, lambda: driver.find_element("id", "status").text == "Ringing...", "ringing on the page")
        line.write(b"ATA\r")
        line.expect(b"CONNECT 33600\r\n")
        wait_for(self, lambda: driver.find_element("id", "status").text == "Connected at 33600", "connected")
        line.write(GREETING)
        wait_for(self, lambda: "Welcome" in screen_line(driver, 1), "the greeting")
        self.assertEqual(screen_line(driver, 0), "\u2554" + "\u2550" * 20 + "\u2557")
        self.assertEqual(screen_line(driver, 1), "\u2551  Welcome, caller!  \u2551")
        shot = os.path.join(tempfile.gettempdir(), f"korvex-web-{os.getpid()}.png")
        driver.save_screenshot(shot)
        self.addCleanup(os.unlink, shot)
        self.assertTrue(self.has_colours(shot, [(0x00, 0x00, 0xAA), (0x55, 0xFF, 0xFF)]),
                        "the frame's blue background and bright cyan are on the screen")

        driver.find_element("css selector", ".xterm-helper-textarea").send_keys("hi")
        from selenium.webdriver.common.keys import Keys
        driver.find_element("css selector", ".xterm-helper-textarea").send_keys(Keys.ARROW_UP, Keys.END)
        self.assertEqual(line.expect(b"\x1b[K"), b"hi\x1b[A\x1b[K")

        line.close(hupcl=True)
        wait_for(self, lambda: driver.find_element("id", "status").text == "NO CARRIER", "NO CARRIER on the page")
        self.assertTrue(driver.find_element("id", "again").is_displayed())

    @staticmethod
    def has_colours(path, colours):
        import zlib
        import struct as st
        with open(path, "rb") as png:
            data = png.read()
        at, width, height, chunks = 8, 0, 0, b""
        while at < len(data):
            length, kind = st.unpack(">I4s", data[at:at + 8])
            body = data[at + 8:at + 8 + length]
            if kind == b"IHDR":
                width, height, depth, colour_type = st.unpack(">IIBB", body[:10])
                channels = {2: 3, 6: 4}[colour_type]
            elif kind == b"IDAT":
                chunks += body
            at += 12 + length
        raw = zlib.decompress(chunks)
        stride = width * channels
        seen = set()
        previous = bytearray(stride)
        for y in range(height):
            kind = raw[y * (stride + 1)]
            row = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
            for x in range(stride):
                a = row[x - channels] if x >= channels else 0
                b = previous[x]
                c = previous[x - channels] if x >= channels else 0
                if kind == 1:
                    row[x] = (row[x] + a) & 255
                elif kind == 2:
                    row[x] = (row[x] + b) & 255
                elif kind == 3:
                    row[x] = (row[x] + (a + b) // 2) & 255
                elif kind == 4:
                    p = a + b - c
                    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                    row[x] = (row[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
            for x in range(0, stride, channels):
                seen.add(tuple(row[x:x + 3]))
            previous = row
        return all(colour in seen for colour in colours)


if __name__ == "__main__":
    unittest.main()
