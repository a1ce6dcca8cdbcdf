#!/usr/bin/python3
"""Other devices' sockets that never send a hello, and a paired tablet beside
them, for the LAN server tests (in process and between namespaces).

    hello_flood.py silent ADDR PORT HOST PAIRS_JSON
        Holds one socket per [path, source] pair without ever sending a hello,
        opening it again as soon as the server ends it (50 ms after a refusal),
        as a hostile device would. Prints {"open": n} once every pair has had
        its socket opened at least once, and nothing else (a test need not
        keep reading).

    hello_flood.py tablet ADDR PORT HOST
        For each line of standard input, {"path", "source"?, "hello"?,
        "delay"?, "timeout"?, "close"?}: opens a socket (from SOURCE when
        given), sends the hello DELAY ms after the upgrade when given and
        prints {"status": code, "first": the first message after the hello or
        null, "ms": milliseconds from the connect to that message,
        "upgraded_ms": to the upgrade}, with "closed": code when the server
        closed the socket instead, "error" when nothing came in time. Status
        0: no upgrade answer at all ("error" says what happened). The whole
        try takes at most TIMEOUT seconds (20). Keeps every socket open until
        standard input ends, unless "close" is true. A line {"held": true}
        prints {"open": n}: how many of the sockets it keeps are still open.

HOST is sent as the Host header; the sockets connect to ADDR:PORT.
"""

import asyncio
import json
import sys
import time

import websockets


def say(obj):
    print(json.dumps(obj), flush=True)


def connect(addr, port, host, path, source, open_timeout=20):
    extra = {"local_addr": (source, 0)} if source else {}
    return websockets.connect(f"ws://{host}{path}", host=addr, port=port, ping_interval=None,
                              max_size=None, open_timeout=open_timeout, close_timeout=2, **extra)


async def hold(addr, port, host, path, source, opened):
    first = True
    while True:
        try:
            ws = await connect(addr, port, host, path, source)
        except (OSError, asyncio.TimeoutError, websockets.WebSocketException):
            await asyncio.sleep(0.05)
            continue
        if first:
            first = False
            opened.release()
        await ws.wait_closed()


async def silent(addr, port, host, pairs):
    opened = asyncio.Semaphore(0)

    async def report():
        for _ in pairs:
            await opened.acquire()
        say({"open": len(pairs)})

    await asyncio.gather(report(), *(hold(addr, port, host, path, source, opened)
                                     for path, source in pairs))


async def drain(ws):
    try:
        async for _ in ws:
            pass
    except websockets.WebSocketException:
        pass


async def tablet(addr, port, host):
    held = []
    closing = set()
    reading = set()
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return
        cmd = json.loads(line)
        if cmd.get("held"):
            # How many of the sockets it holds are still open.
            say({"open": sum(not ws.closed for ws in held)})
            continue
        limit = cmd.get("timeout", 20)
        start = time.monotonic()

        def ms():
            return (time.monotonic() - start) * 1000

        try:
            ws = await connect(addr, port, host, cmd["path"], cmd.get("source"), limit)
        except websockets.InvalidStatusCode as e:
            say({"status": e.status_code, "first": None, "ms": ms()})
            continue
        except (OSError, asyncio.TimeoutError, websockets.WebSocketException) as e:
            # No upgrade at all: what the tablet met, for the test to show.
            say({"status": 0, "first": None, "ms": ms(), "error": repr(e)})
            continue
        got = {"status": 101, "first": None, "upgraded_ms": ms()}
        if cmd.get("hello"):
            # A real tablet's hello follows its upgrade after a Wi-Fi round
            # trip and its own start, not at once.
            await asyncio.sleep(cmd.get("delay", 0) / 1000)
            try:
                await ws.send(cmd["hello"])
                got["first"] = await asyncio.wait_for(ws.recv(),
                                                      max(0.1, limit - ms() / 1000))
            except websockets.ConnectionClosed as e:
                got["closed"] = e.code
            except asyncio.TimeoutError:
                got["error"] = "no message in time"
        got["ms"] = ms()
        say(got)
        if cmd.get("close"):
            # In the background: the next try need not wait for this close.
            closing.add(asyncio.ensure_future(ws.close()))
            closing.difference_update({c for c in closing if c.done()})
        else:
            held.append(ws)
            # A page reads what it is sent; a socket nobody reads stops
            # answering pings once its queue fills, and is rightly cut.
            reading.add(asyncio.ensure_future(drain(ws)))


if __name__ == "__main__":
    mode, addr, port, host = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    if mode == "silent":
        asyncio.run(silent(addr, port, host, json.loads(sys.argv[5])))
    else:
        asyncio.run(tablet(addr, port, host))
