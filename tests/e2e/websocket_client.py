"""A small WebSocket client of the tests' own (RFC 6455 as a browser
speaks it: masked frames out, the server's frames in), to call the modem's
/call endpoint without a browser."""

import base64
import hashlib
import os
import select
import socket
import struct
import time


class WebSocketCaller:
    def __init__(self, port, path="/call", protocols=("binary",), origin=None, host=None, timeout=15.0,
                 preface=b""):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        if preface:
            self.sock.sendall(preface)  # a proxy's header
        key = base64.b64encode(os.urandom(16)).decode()
        lines = [f"GET {path} HTTP/1.1", f"Host: {host or f'127.0.0.1:{port}'}", "Upgrade: websocket",
                 "Connection: Upgrade", f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13"]
        if protocols:
            lines.append("Sec-WebSocket-Protocol: " + ", ".join(protocols))
        if origin:
            lines.append(f"Origin: {origin}")
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        response = b""
        while b"\r\n\r\n" not in response:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            response += chunk
        head, _, self._pending = response.partition(b"\r\n\r\n")
        self.status = int(head.split(b" ", 2)[1]) if head else 0
        self.headers = head.decode(errors="replace")
        accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
        self.accepted = self.status == 101 and accept.decode() in self.headers
        self.data = b""
        self.texts = []
        self.closed = None  # (code, reason) once the close frame came
        self.pings = []  # the payloads of the server's pings, in order
        self.answers_pings = True  # False: a peer gone dead, that never answers
        self.ended = False
        self._frames()  # what came with the answer

    def send(self, payload: bytes, opcode=2):
        mask = os.urandom(4)
        header = bytes([0x80 | opcode])
        if len(payload) < 126:
            header += bytes([0x80 | len(payload)])
        elif len(payload) < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", len(payload))
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", len(payload))
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + mask + masked)

    def _frames(self):
        while True:
            buf = self._pending
            if len(buf) < 2:
                return
            length = buf[1] & 0x7F
            at = 2
            if length == 126:
                if len(buf) < 4:
                    return
                length = struct.unpack(">H", buf[2:4])[0]
                at = 4
            elif length == 127:
                if len(buf) < 10:
                    return
                length = struct.unpack(">Q", buf[2:10])[0]
                at = 10
            if len(buf) < at + length:
                return
            opcode = buf[0] & 0x0F
            payload = buf[at:at + length]
            self._pending = buf[at + length:]
            if opcode in (0, 2):
                self.data += payload
            elif opcode == 1:
                self.texts.append(payload.decode())
            elif opcode == 8:
                code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else None
                self.closed = (code, payload[2:].decode(errors="replace"))
            elif opcode == 9:
                self.pings.append(payload)
                if self.answers_pings:
                    self.send(payload, opcode=10)

    def read_once(self, timeout):
        ready, _, _ = select.select([self.sock], [], [], max(timeout, 0))
        if not ready:
            return False
        try:
            chunk = self.sock.recv(65536)
        except OSError:
            chunk = b""
        if not chunk:
            self.ended = True
            return False
        self._pending += chunk
        self._frames()
        return True

    def wait(self, check, what, timeout=15.0):
        deadline = time.monotonic() + timeout
        while not check():
            if time.monotonic() > deadline or self.ended and not check():
                raise AssertionError(f"never {what}; data {self.data!r}, texts {self.texts}, close {self.closed}")
            self.read_once(0.05)

    def close(self):
        self.sock.close()
