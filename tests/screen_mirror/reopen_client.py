#!/usr/bin/python3
"""A tablet that leaves its LAN sockets and opens them again at once.

Usage: reopen_client.py PORT HOST HELLO MODE PATHS_JSON

Opens each path on 127.0.0.1:PORT (Host: HOST) two at a time, as the
per-address limit on sockets in their hello phase allows: sends HELLO, reads
the first message, and on a mirror also waits for a picture. Then ends every
socket by MODE:
  close_frame  a close frame without code; the TCP end is left open
  fin          a half-close (our FIN); the socket is still read from
  drop         the socket is closed with pictures unread (a reset)
prints {"closed": MODE}, waits for a line on standard input, and opens the
same paths again the same way. One JSON line per event, flushed at once:
  {"opened"|"reopened": path, "status": code, "first": text or null}
  {"streaming": path}   {"closed": mode}   {"done": true}   {"error": text}
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from raw_ws import BINARY, TEXT, RawSocket  # noqa: E402


def say(obj):
    print(json.dumps(obj), flush=True)


def first_text(s):
    while True:
        op, data = s.recv()
        if op == TEXT:
            return data.decode()
        if op != BINARY:
            return None


def open_all(port, host, hello, paths, event):
    """Two at a time; every socket has had its hello read when this returns."""
    out = []
    for i in range(0, len(paths), 2):
        pair = [(p, RawSocket("127.0.0.1", port, p, host=host)) for p in paths[i:i + 2]]
        for _, s in pair:
            if s.status == 101:
                s.send_text(hello)
        for p, s in pair:
            first = first_text(s) if s.status == 101 else None
            say({event: p, "status": s.status, "first": first})
            out.append((p, s))
    return out


def main(port, host, hello, mode, paths):
    try:
        socks = open_all(port, host, hello, paths, "opened")
        for p, s in socks:
            if p.startswith("/mirror/") and s.status == 101:
                while s.recv()[0] != BINARY:
                    pass
                say({"streaming": p})
        for _, s in socks:
            if s.status != 101:
                continue
            if mode == "close_frame":
                s.send_close()
            elif mode == "fin":
                s.half_close()
            else:
                s.drop()
        say({"closed": mode})
        sys.stdin.readline()
        again = open_all(port, host, hello, paths, "reopened")
        say({"done": True})
        sys.stdin.readline()
        for _, s in socks + again:
            s.sock.close()
    except (OSError, ConnectionError) as e:
        say({"error": str(e)})


if __name__ == "__main__":
    main(int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], json.loads(sys.argv[5]))
