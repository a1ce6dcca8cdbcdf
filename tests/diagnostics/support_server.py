#!/usr/bin/python3
"""A small HTTPS stand-in for the support web service, on 127.0.0.1.

Usage: support_server.py CERT KEY RECORD_FILE
Prints the port on its first line, then serves until killed. Every request is
appended to RECORD_FILE as one JSON line: path, headers (lower-case names) and
the multipart parts (name, filename, content type, size, text of text parts).
The reply depends on the first path segment when the path is
/MODE/v1/support/app; a bare /v1/support/app gets the "ok" reply.
"""
import json
import ssl
import sys
import threading
import time
from email.parser import BytesParser
from email.policy import HTTP
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

cert, key, record_file = sys.argv[1:4]
lock = threading.Lock()

REPLIES = {
    "ok": (200, b'{"ok":true}'),
    "okfalse": (200, b'{"ok":false}'),
    "500ok": (500, b'{"ok":true}'),
    "422": (422, b'{"error":"That address looks wrong.","ok":false}'),
    "emptyerror": (503, b'{"error":"","ok":false}'),
    "notjson": (200, b"thanks!"),
    "big": (200, b'{"ok":true,"pad":"' + b"x" * (1024 * 1024) + b'"}'),
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        head = ("Content-Type: %s\r\n\r\n" % self.headers.get("Content-Type", "")).encode()
        msg = BytesParser(policy=HTTP).parsebytes(head + body)
        parts = []
        if msg.is_multipart():
            for p in msg.iter_parts():
                data = p.get_payload(decode=True) or b""
                item = {
                    "name": p.get_param("name", header="content-disposition"),
                    "filename": p.get_filename(),
                    "type": p.get_content_type() if p.get("Content-Type") else None,
                    "size": len(data),
                }
                if p.get_filename() is None:
                    item["text"] = data.decode("utf-8")
                parts.append(item)
        rec = {
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "parts": parts,
        }
        with lock:
            with open(record_file, "a") as f:
                f.write(json.dumps(rec) + "\n")

        segs = self.path.split("/")
        mode = segs[1] if len(segs) > 4 else "ok"
        if mode == "slow":
            # Status and headers at once, then the body far too slowly.
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b'{"ok":')
            self.wfile.flush()
            time.sleep(30)
            return
        status, payload = REPLIES.get(mode, (404, b""))
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
