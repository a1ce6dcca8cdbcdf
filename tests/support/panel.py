#!/usr/bin/python3
"""A plain panel for the end-to-end tests of the simulator connectors.

Usage: panel.py PORT TOKEN

Opens the service's panel WebSocket, prints every message it receives on a
line of its own (flushed at once), and sends every line read from standard
input as one text frame. Ends when the socket or standard input closes.
"""

import asyncio
import os
import sys

import websockets


async def main(port, token):
    url = f"ws://127.0.0.1:{port}/ws?t={token}"
    async with websockets.connect(url, ping_interval=None, max_size=None) as ws:
        loop = asyncio.get_running_loop()

        async def forward_stdin():
            while True:
                line = await loop.run_in_executor(None, sys.stdin.readline)
                if not line:
                    await ws.close()
                    return
                await ws.send(line.strip())

        sender = asyncio.create_task(forward_stdin())
        async for text in ws:
            print(text, flush=True)
        sender.cancel()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2]))
    # The stdin reader thread may still block in readline.
    os._exit(0)
