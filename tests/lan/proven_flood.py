#!/usr/bin/python3
"""Floods of devices that never prove themselves, and the PC's own panel, for
the LAN namespace scenarios where a paired tablet has proven itself first.

Every flood keeps its connections open from each source address and opens
each again as soon as the server ends it, as a hostile device would. It prints
{"opened": n} about once a second (connections or upgrades made so far) and
ends after SECONDS, or when its standard input closes, whichever comes first.

    proven_flood.py badframe ADDR PORT HOST SOURCES_JSON PER_SOURCE SECONDS
        WebSocket upgrades of /ws, each sending one text frame that is not a
        hello and then never answering the server's close (the socket is held
        until the server cuts it).

    proven_flood.py churn ADDR PORT HOST SOURCES_JSON PER_SOURCE SECONDS
        WebSocket upgrades of /ws that send nothing, each opened again at once
        when the server ends or refuses it.

    proven_flood.py unread ADDR PORT HOST SOURCES_JSON PER_SOURCE SECONDS
        Keep-alive connections with a small receive window (1 KiB) that
        pipeline GET / and never read the replies. Its lines also say how
        many are "stuck": the server has stopped reading them, its replies
        waiting on us.

    proven_flood.py panel PORT TOKEN SECONDS
        The PC's own panel: a local /ws on 127.0.0.1 with the token; prints
        {"t": seconds since its start, "n": messages in the last second}
        about once a second.
"""

import asyncio
import base64
import json
import os
import socket
import sys
import time

from conn_flood import raise_descriptor_limit

TCP_ESTABLISHED = 1
# False once the flood is to end.
RUNNING = [True]


def say(obj):
    print(json.dumps(obj), flush=True)



def upgrade_request(host, path):
    key = base64.b64encode(os.urandom(16)).decode()
    return (f"GET {path} HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
            f"Sec-WebSocket-Version: 13\r\n\r\n").encode()


def masked_text_frame(text):
    data = text.encode()
    mask = os.urandom(4)
    body = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
    return bytes([0x81, 0x80 | len(data)]) + mask + body


async def upgrade(addr, port, host, path, source, first=b""):
    """An upgraded socket's streams, or None when the server refused it.
    FIRST (a frame) goes out as soon as the 101 is read."""
    reader, writer = await asyncio.open_connection(addr, port, local_addr=(source, 0))
    writer.write(upgrade_request(host, path))
    try:
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 20)
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, asyncio.TimeoutError):
        writer.close()
        return None
    if not head.startswith(b"HTTP/1.1 101"):
        writer.close()
        return None
    if first:
        writer.write(first)
    return reader, writer


async def run_for(seconds, loops, counter):
    """Runs `loops` until SECONDS have passed or standard input closes,
    reporting the counter once a second."""

    async def report():
        while True:
            say(dict(zip(("opened", "refused", "stuck"), counter)))
            await asyncio.sleep(1)

    async def stdin_closed():
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, sys.stdin.read)

    tasks = [asyncio.ensure_future(c) for c in loops]
    tasks.append(asyncio.ensure_future(report()))
    ended = asyncio.ensure_future(stdin_closed())
    await asyncio.wait([ended, asyncio.ensure_future(asyncio.sleep(seconds))],
                       return_when=asyncio.FIRST_COMPLETED)
    RUNNING[0] = False
    for t in tasks:
        t.cancel()
    # A cancel that meets a wait_for just as it completes is lost (before
    # Python 3.12), and that loop goes on: it sees RUNNING at its next turn,
    # and whatever still runs after a moment ends with the process.
    await asyncio.wait(tasks, timeout=2)
    say(dict(zip(("opened", "refused", "stuck"), counter), end=True))
    # The reader of standard input may still wait in its thread.
    os._exit(0)


async def websocket_flood(mode, addr, port, host, sources, per_source, seconds):
    raise_descriptor_limit(len(sources) * per_source + 256)
    counter = [0, 0]

    # Two upgrades of an address at a time until their first frame is out:
    # what the server lets an address have in that phase, so no try is
    # wasted on a refusal.
    phase = {s: asyncio.Semaphore(2) for s in sources}

    async def hold(source):
        while RUNNING[0]:
            first = masked_text_frame("not a hello") if mode == "badframe" else b""
            try:
                async with phase[source]:
                    got = await upgrade(addr, port, host, "/ws", source, first)
            except OSError:
                await asyncio.sleep(0.05)
                continue
            if got is None:
                # Refused (the address is at its bound): again at once.
                counter[1] += 1
                await asyncio.sleep(0)
                continue
            counter[0] += 1
            reader, writer = got
            try:
                # The server's close frame is read past, never answered; the
                # socket ends when the server cuts the connection.
                while await reader.read(4096):
                    pass
            except OSError:
                pass
            writer.close()

    await run_for(seconds, [hold(s) for s in sources for _ in range(per_source)], counter)


async def unread_flood(addr, port, host, sources, per_source, seconds):
    raise_descriptor_limit(len(sources) * per_source + 256)
    counter = [0, 0, 0]
    request = f"GET / HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
    loop = asyncio.get_running_loop()

    async def hold(source):
        while RUNNING[0]:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
            s.setblocking(False)
            try:
                s.bind((source, 0))
                await asyncio.wait_for(loop.sock_connect(s, (addr, port)), 20)
            except (OSError, asyncio.TimeoutError):
                s.close()
                await asyncio.sleep(0.05)
                continue
            counter[0] += 1
            stuck = False
            try:
                while RUNNING[0]:
                    # Pipelines as much as the server takes; never reads. Once
                    # nothing more goes out twice in a row, the server has
                    # stopped reading: its reply waits on us.
                    sent = 0
                    try:
                        while True:
                            sent += s.send(request)
                    except BlockingIOError:
                        pass
                    if stuck != (sent == 0):
                        stuck = sent == 0
                        counter[2] += 1 if stuck else -1
                    state = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]
                    if state != TCP_ESTABLISHED:
                        break
                    await asyncio.sleep(0.05)
            except OSError:
                pass
            if stuck:
                counter[2] -= 1
            s.close()

    await run_for(seconds, [hold(s) for s in sources for _ in range(per_source)], counter)


async def panel(port, token, seconds):
    import websockets
    host = f"127.0.0.1:{port}"
    start = time.monotonic()
    async with websockets.connect(f"ws://{host}/ws?t={token}", ping_interval=None,
                                  max_size=None, open_timeout=20) as ws:
        count = 0
        mark = time.monotonic()
        while time.monotonic() - start < seconds:
            try:
                await asyncio.wait_for(ws.recv(), max(0.05, mark + 1 - time.monotonic()))
                count += 1
            except asyncio.TimeoutError:
                pass
            if time.monotonic() >= mark + 1:
                say({"t": round(time.monotonic() - start, 2), "n": count})
                count = 0
                mark = time.monotonic()


def main():
    mode = sys.argv[1]
    if mode in ("badframe", "churn", "unread"):
        addr, port, host, sources, per, seconds = sys.argv[2:8]
        args = (addr, int(port), host, json.loads(sources), int(per), float(seconds))
        if mode == "unread":
            asyncio.run(unread_flood(*args))
        else:
            asyncio.run(websocket_flood(mode, *args))
    elif mode == "panel":
        asyncio.run(panel(int(sys.argv[2]), sys.argv[3], float(sys.argv[4])))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
