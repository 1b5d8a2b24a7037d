"""The samples in examples/proxies, tried with the real programs from
Debian (haproxy, stunnel4, sslh) in front of the modem: TLS for telnet
callers with the caller's address carried in the PROXY header, the page
over HTTPS, and one port shared between SSH and telnet."""

import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import unittest
import urllib.request

from test_vmodem_callers import free_port, read_caller_file, wait_for
from test_vmodem_kit import IAC, TIMEOUT, WILL, LineProgram, VirtualModem

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "proxies")


def sample(name, replacements):
    with open(os.path.join(EXAMPLES, name)) as text:
        config = text.read()
    for old, new in replacements.items():
        config = config.replace(old, new)
    return config


def certificate(directory):
    key, cert, pem = (os.path.join(directory, name) for name in ("key.pem", "cert.pem", "bbs.pem"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                    "-days", "2", "-keyout", key, "-out", cert], check=True, capture_output=True)
    with open(pem, "w") as out, open(cert) as certificate_text, open(key) as key_text:
        out.write(certificate_text.read() + key_text.read())
    return pem


def listening(port):
    def check():
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                return True
        return False
    return check


def start(case, command, ports):
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    case.addCleanup(process.wait)
    case.addCleanup(process.terminate)
    for port in ports:
        wait_for(case, listening(port), f"{command[0]} on port {port}")
    time.sleep(0.3)  # bound; listening a moment later
    return process


def tls_caller(case, port, source="127.0.0.7"):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    raw = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT, source_address=(source, 0))
    sock = context.wrap_socket(raw, server_hostname="localhost")
    case.addCleanup(sock.close)
    return sock


def offers_through(case, sock):
    received = b""
    deadline = time.monotonic() + TIMEOUT
    while bytes([IAC, WILL, 1]) not in received:
        if time.monotonic() > deadline:
            case.fail(f"no telnet offers: {received!r}")
        received += sock.recv(4096)
    return received


class TlsProxies(unittest.TestCase):

    def run_tls_telnet(self, program, config_name, replacements_of):
        directory = self.enterContext(tempfile.TemporaryDirectory())
        pem = certificate(directory)
        modem = VirtualModem(self, args=["--web", "127.0.0.1:0", "--proxy-from", "127.0.0.1"])
        web_port = int(modem.wait_log(rb"listening on 127\.0\.0\.1:(\d+) \(web\)").group(1))
        telnet_port, https_port = free_port(), free_port()
        config = sample(config_name, replacements_of(modem.port, web_port, telnet_port, https_port, pem))
        path = os.path.join(directory, config_name)
        with open(path, "w") as out:
            out.write(config)
        start(self, program(path), [telnet_port, https_port])
        line = LineProgram(self, modem.path("COM1"))
        line.command("ATE0")
        caller = tls_caller(self, telnet_port)
        offers_through(self, caller)
        line.expect(b"RING")
        line.write(b"ATA\r")
        line.expect_regex(rb"CONNECT \d+\r\n")
        facts = read_caller_file(modem.path("COM1.caller"))
        self.assertEqual(facts["ADDRESS"], "127.0.0.7", "the caller's own address, not the proxy's")
        caller.sendall(b"over tls<end>")
        self.assertTrue(line.expect(b"<end>").endswith(b"over tls<end>"))
        caller.close()
        line.expect(b"NO CARRIER")
        modem.wait_log(rb"call on COM1 from 127\.0\.0\.7 port \d+: answered")
        context = ssl._create_unverified_context()
        with urllib.request.urlopen(f"https://127.0.0.1:{https_port}/", context=context) as page:
            self.assertIn(b"xterm.js", page.read())

    @unittest.skipUnless(shutil.which("haproxy"), "Debian's haproxy is not installed")
    def test_haproxy_sample_gives_tls_telnet_with_the_callers_address_and_the_page_over_https(self):
        def replacements(modem, web, telnet, https, pem):
            return {"127.0.0.1:2323": f"127.0.0.1:{modem}", "127.0.0.1:8080": f"127.0.0.1:{web}",
                    "bind :992": f"bind 127.0.0.1:{telnet}", "bind :443": f"bind 127.0.0.1:{https}",
                    "/etc/korvex/bbs.pem": pem}
        self.run_tls_telnet(lambda path: [shutil.which("haproxy"), "-db", "-f", path], "haproxy.cfg", replacements)

    @unittest.skipUnless(shutil.which("stunnel4"), "Debian's stunnel4 is not installed")
    def test_stunnel_sample_gives_tls_telnet_with_the_callers_address_and_the_page_over_https(self):
        def replacements(modem, web, telnet, https, pem):
            return {"127.0.0.1:2323": f"127.0.0.1:{modem}", "127.0.0.1:8080": f"127.0.0.1:{web}",
                    "accept = 992": f"accept = 127.0.0.1:{telnet}", "accept = 443": f"accept = 127.0.0.1:{https}",
                    "/etc/korvex/bbs.pem": pem}
        self.run_tls_telnet(lambda path: [shutil.which("stunnel4"), path], "stunnel.conf", replacements)


@unittest.skipUnless(shutil.which("sslh"), "Debian's sslh is not installed")
class SharedPort(unittest.TestCase):

    def test_sslh_sample_sends_ssh_to_the_ssh_server_and_a_silent_client_to_telnet(self):
        directory = self.enterContext(tempfile.TemporaryDirectory())
        modem = VirtualModem(self, args=["--ssh", "127.0.0.1:0", "--per-address", "0"])
        port = free_port()
        config = sample("sslh.cfg", {'port: "23"': f'port: "{port}"', 'host: "0.0.0.0"': 'host: "127.0.0.1"',
                                     'port: "2222"': f'port: "{modem.ssh_port}"',
                                     'port: "2323"': f'port: "{modem.port}"'})
        path = os.path.join(directory, "sslh.cfg")
        with open(path, "w") as out:
            out.write(config)
        start(self, [shutil.which("sslh"), "-F" + path], [port])  # -F takes no blank
        line = LineProgram(self, modem.path("COM1"))
        line.command("ATE0")
        ssh = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.addCleanup(ssh.close)
        ssh.sendall(b"SSH-2.0-probe\r\n")
        self.assertTrue(ssh.recv(64).startswith(b"SSH-2.0-"), "the SSH server answered")
        telnet = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.addCleanup(telnet.close)
        offers_through(self, telnet)  # after sslh's timeout, the telnet listener
        line.expect(b"RING")


if __name__ == "__main__":
    unittest.main()
