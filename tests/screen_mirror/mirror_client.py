#!/usr/bin/python3
"""Mirror WebSocket client for the program tests.

Usage: mirror_client.py PORT TOKEN UNIT SECONDS [SAVE_DIR]

Opens /mirror/UNIT and prints one line per message, flushed at once: the
seconds since the upgrade, then the text, or "binary N" for a picture of N
bytes. After SECONDS it prints "done" and closes; when the server drops the
connection first it prints "closed CODE". With SAVE_DIR, each binary
message is also written there whole as N.bin (N counting from 1).
"""

import asyncio
import sys
import time

import websockets


def say(*parts):
    print(*parts, flush=True)


async def main(port, token, unit, seconds, save_dir=None):
    url = f"ws://127.0.0.1:{port}/mirror/{unit}?t={token}"
    async with websockets.connect(url, ping_interval=None, max_size=None) as ws:
        start = time.monotonic()
        saved = 0
        say("open")
        while True:
            left = seconds - (time.monotonic() - start)
            if left <= 0:
                say("done")
                return
            try:
                msg = await asyncio.wait_for(ws.recv(), left)
            except asyncio.TimeoutError:
                continue
            except websockets.ConnectionClosed as e:
                say("closed", e.code)
                return
            at = f"{time.monotonic() - start:.2f}"
            if isinstance(msg, bytes):
                if save_dir:
                    saved += 1
                    with open(f"{save_dir}/{saved}.bin", "wb") as f:
                        f.write(msg)
                say(at, "binary", len(msg))
            else:
                say(at, msg)


if __name__ == "__main__":
    port, token, unit, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
    asyncio.run(main(port, token, unit, seconds, *sys.argv[5:6]))
