"""SSH callers through the virtual modem, with OpenSSH's ssh client on
loopback (a pty requested with -tt, a throw-away known-hosts file): a
call like a telnet caller's, caller ID with the user's name, the BBS's
hang-up ending the session, busy, and ZMODEM over SSH byte-exact."""

import os
import select
import shutil
import subprocess
import tempfile
import time
import unittest

from test_vmodem_kit import TIMEOUT, ByteStream, Caller, LineProgram, VirtualModem, answered_call
from test_vmodem_zmodem import awkward_bytes, wait_for_transfer


class SshClient(ByteStream):
    """ssh -tt with pipes: what the session prints is awaited like a caller's."""

    def __init__(self, case: unittest.TestCase, port: int, known_hosts: str, user: str = "alice",
                 stdout=subprocess.PIPE, stdin=subprocess.PIPE):
        super().__init__()
        command = ["ssh", "-tt", "-e", "none", "-p", str(port), "-o", f"UserKnownHostsFile={known_hosts}",
                   "-o", "StrictHostKeyChecking=accept-new", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR",
                   "-o", "ConnectTimeout=10", "-F", "/dev/null", f"{user}@127.0.0.1"]
        self.process = subprocess.Popen(command, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE)
        case.addCleanup(self.stop)

    def _read_once(self, timeout: float) -> bool:
        out = self.process.stdout.fileno()
        ready, _, _ = select.select([out], [], [], max(timeout, 0))
        if not ready:
            return False
        data = os.read(out, 65536)
        if not data:
            self.ended = True
            return False
        self.buffer += data
        return True

    def send(self, data: bytes) -> None:
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            if stream:
                stream.close()


class SshCalls(unittest.TestCase):

    def setUp(self):
        if not shutil.which("ssh"):
            self.fail("no ssh: install openssh-client (scripts/packages)")
        self.directory = tempfile.mkdtemp(prefix="vmodem-ssh-")
        self.addCleanup(shutil.rmtree, self.directory, True)
        self.known_hosts = os.path.join(self.directory, "known_hosts")
        self.modem = VirtualModem(self, directory=self.directory,
                                  args=["--ssh", "127.0.0.1:0", "--host-key", os.path.join(self.directory, "key")])

    def answer(self, client_options=None):
        line = LineProgram(self, self.modem.path("COM1"))
        line.command("ATE0")
        client = SshClient(self, self.modem.ssh_port, self.known_hosts, **(client_options or {}))
        line.expect(b"RING\r\n")
        line.write(b"ATA\r")
        line.expect(b"CONNECT 33600\r\n")
        return line, client

    def test_call_with_caller_id_name_and_the_bbs_hang_up_ending_the_session(self):
        line = LineProgram(self, self.modem.path("COM1"))
        line.command("ATE0")
        line.command("AT+VCID=1")
        client = SshClient(self, self.modem.ssh_port, self.known_hosts, user="alice")
        line.expect(b"RING\r\n")
        between = line.expect(b"RING\r\n")
        self.assertIn(b"NMBR = 127.0.0.1\r\n", between)
        self.assertIn(b"NAME = alice\r\n", between)
        line.write(b"ATA\r")
        line.expect(b"CONNECT 33600\r\n")
        client.send(b"typed over ssh")
        line.expect(b"typed over ssh")
        line.close(hupcl=False)  # the hand-off
        client.send(b" and in the gap")
        bbs = LineProgram(self, self.modem.path("COM1"))
        bbs.expect(b" and in the gap")
        bbs.write(b"Welcome to the BBS\r\n")
        client.expect(b"Welcome to the BBS\r\n")
        bbs.close(hupcl=True)
        client.expect(b"NO CARRIER")
        client.expect_end()
        self.assertEqual(client.process.wait(timeout=TIMEOUT), 0)
        self.modem.wait_log(rb"call on COM1 from alice@127\.0\.0\.1 \(ssh\): answered on ring 2.*HUPCL")

    def test_caller_leaving_gives_the_bbs_no_carrier_and_a_hang_up(self):
        line, client = self.answer()
        client.send(b"hi")
        line.expect(b"hi")
        client.stop()
        line.expect(b"NO CARRIER\r\n")
        line.expect_end()

    def test_ssh_caller_is_told_busy_while_a_telnet_call_is_up(self):
        line, caller = answered_call(self, self.modem)
        client = SshClient(self, self.modem.ssh_port, self.known_hosts)
        client.expect(b"All lines are busy")
        client.expect_end()
        caller.send(b"undisturbed")
        line.expect(b"undisturbed")

    def transfer(self, sender_side: str) -> None:
        """ZMODEM from one side to the other over a fresh SSH call, after
        the hand-off: lrzsz on the line and behind the ssh client."""
        work = tempfile.mkdtemp(prefix="vmodem-ssh-zmodem-")
        self.addCleanup(shutil.rmtree, work, True)
        content = awkward_bytes()
        for side in ("bbs", "caller"):
            os.mkdir(os.path.join(work, side))
        receiver_side = "caller" if sender_side == "bbs" else "bbs"
        with open(os.path.join(work, sender_side, "awkward.bin"), "wb") as out:
            out.write(content)
        line, client = self.answer()
        line.close(hupcl=False)
        on_line = ["sz", "-b", "awkward.bin"] if sender_side == "bbs" else ["rz", "-b", "-y"]
        behind = ["sz", "-b", "awkward.bin"] if sender_side == "caller" else ["rz", "-b", "-y"]
        port = os.open(self.modem.path("COM1"), os.O_RDWR | os.O_NOCTTY)
        bbs = subprocess.Popen(on_line, stdin=port, stdout=port, stderr=subprocess.PIPE,
                               cwd=os.path.join(work, "bbs"))
        os.close(port)
        self.addCleanup(lambda: bbs.poll() is None and (bbs.kill(), bbs.wait()))
        far = subprocess.Popen(behind, stdin=client.process.stdout, stdout=client.process.stdin,
                               stderr=subprocess.PIPE, cwd=os.path.join(work, "caller"))
        self.addCleanup(lambda: far.poll() is None and (far.kill(), far.wait()))
        if sender_side == "bbs":
            wait_for_transfer(self, bbs, far)
        else:
            wait_for_transfer(self, far, bbs)
        with open(os.path.join(work, receiver_side, "awkward.bin"), "rb") as got:
            self.assertTrue(got.read() == content, "the file arrived changed")

    def test_zmodem_download_over_ssh(self):
        self.transfer("bbs")

    def test_zmodem_upload_over_ssh(self):
        self.transfer("caller")

if __name__ == "__main__":
    unittest.main()
