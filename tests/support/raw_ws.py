"""A WebSocket client over a plain socket, for tests that must end a socket
the way no client library would: a close frame with the TCP end left open, a
half-close (FIN) or a dropped connection, and that must choose the address
it connects from.

    s = RawSocket("10.1.2.1", 47810, "/mirror/pfd", host="10.1.2.1:47810", source="10.1.2.3")
    s.status                  # 101, or the refusal's status (the socket is then closed)
    s.send_text('{"type":"hello",...}')
    opcode, payload = s.recv()
    s.send_close()            # a close frame without code; nothing more is read or sent
"""

import base64
import os
import socket
import struct

TEXT, BINARY, CLOSE = 1, 2, 8


class RawSocket:
    def __init__(self, addr, port, path, host=None, source=None, timeout=20):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        if source:
            self.sock.bind((source, 0))
        self.sock.connect((addr, port))
        key = base64.b64encode(os.urandom(16)).decode()
        request = (f"GET {path} HTTP/1.1\r\nHost: {host or f'{addr}:{port}'}\r\n"
                   "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                   f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
        self.sock.sendall(request.encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("closed before the answer")
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        self.status = int(head.split(b" ", 2)[1])
        if self.status != 101:
            self.sock.close()

    def _take(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _send(self, opcode, payload):
        mask = os.urandom(4)
        n = len(payload)
        if n < 126:
            head = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
        elif n < 65536:
            head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
        else:
            head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(head + mask + masked)

    def send_text(self, text):
        self._send(TEXT, text.encode())

    def send_close(self):
        self._send(CLOSE, b"")

    def recv(self):
        """The next whole message as (opcode, payload); control frames too."""
        opcode, data = None, b""
        while True:
            b0, b1 = self._take(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._take(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._take(8))[0]
            payload = self._take(n)
            op = b0 & 0x0F
            if op >= 8:
                return op, payload
            if op != 0:
                opcode = op
            data += payload
            if b0 & 0x80:
                return opcode, data

    def half_close(self):
        """Our FIN; the socket stays open for reading."""
        self.sock.shutdown(socket.SHUT_WR)

    def drop(self):
        """Closes the socket: a reset when unread data waits, else a FIN."""
        self.sock.close()
