#!/usr/bin/python3
"""Panel WebSocket client for the server tests.

Usage: panel_client.py SCENARIO PORT TOKEN [ARGUMENT]

Prints one line per observation on standard output (flushed at once), so the
test that runs it can follow along and act between steps: received messages
as compact JSON with sorted keys and without "ts", and plain words for other
events ("closed 1005", "status 503 too many panels are open", ...).
Exits 0 when the scenario ran to its end, 1 (with the reason on standard
error) when something timed out or failed.
"""

import asyncio
import http.client
import json
import os
import sys

import websockets

QUIET = 0.7  # seconds without a message that count as "nothing more comes"


def say(*parts):
    print(*parts, flush=True)


def shown(text):
    msg = json.loads(text)
    if isinstance(msg, dict):
        msg.pop("ts", None)
    return json.dumps(msg, sort_keys=True, separators=(",", ":"))


class Panel:
    def __init__(self, port, token):
        self.url = f"ws://127.0.0.1:{port}/ws?t={token}"

    async def open(self, **kw):
        return await websockets.connect(self.url, ping_interval=None, **kw)


async def drain(ws, quiet=QUIET, show=True):
    """Prints messages until none comes for `quiet` seconds; returns them."""
    got = []
    while True:
        try:
            text = await asyncio.wait_for(ws.recv(), quiet)
        except asyncio.TimeoutError:
            return got
        got.append(text)
        if show:
            say(shown(text))


async def next_message(ws, timeout=5):
    text = await asyncio.wait_for(ws.recv(), timeout)
    say(shown(text))
    return text


async def closed_code(ws, timeout=5):
    try:
        while True:
            await asyncio.wait_for(ws.recv(), timeout)
    except websockets.ConnectionClosed:
        pass
    await asyncio.wait_for(ws.wait_closed(), timeout)
    return ws.close_code


def upgrade_status(port, token):
    """A raw GET /ws upgrade: the status and the body of a refusal."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    conn.request("GET", f"/ws?t={token}", headers={
        "Host": f"127.0.0.1:{port}",
        "Connection": "Upgrade",
        "Upgrade": "websocket",
        "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==",
        "Sec-WebSocket-Version": "13",
    })
    res = conn.getresponse()
    body = b"" if res.status == 101 else res.read()
    conn.close()
    return res.status, body.decode()


async def first(p, port, token):
    """Opening messages, ignored frames, ping, writes, commands, size limit."""
    ws = await p.open(max_size=None)
    await drain(ws)
    say("-- ignored")
    for frame in ["not json", "[1,2]", "{}", '{"type":"Ping"}',
                  '{"type":"ping","x":' + "[" * 128 + "]" * 128 + "}", '{"type":7}']:
        await ws.send(frame)
    await ws.send(b"\x00binary")
    await ws.send('{"type":"ping"}')
    await next_message(ws)
    say("-- requests")
    await ws.send('{"type":"set","id":"com1","value":"5","ref":"a"}')
    await next_message(ws)
    await ws.send('{"type":"command","id":"no.such.command"}')
    await next_message(ws)
    say("-- size")
    pad = 16384 - len('{"type":"ping","pad":""}')
    await ws.send('{"type":"ping","pad":"' + "x" * pad + '"}')
    await next_message(ws)
    await ws.send('{"type":"ping","pad":"' + "x" * (pad + 1) + '"}')
    say("closed", await closed_code(ws))


async def busy(p, port, token):
    """Nine requests while the command task holds eight."""
    ws = await p.open()
    await drain(ws, show=False)
    for i in range(1, 10):
        # The refused one carries a line feed the log must not take as is.
        name = "x" if i < 9 else "evil\nline"
        await ws.send(json.dumps({"type": "command", "id": name, "ref": i}))
    await drain(ws)
    await ws.close()
    say("closed", ws.close_code)


async def limit(p, port, token):
    """32 panels open; the 33rd is refused until one closes."""
    socks = []
    for _ in range(32):
        ws = await p.open()
        await asyncio.wait_for(ws.recv(), 5)  # welcome
        socks.append(ws)
    say("open", len(socks))
    status, body = await asyncio.get_running_loop().run_in_executor(
        None, upgrade_status, port, token)
    say("status", status, body)
    await socks.pop().close()
    for _ in range(50):
        status, body = await asyncio.get_running_loop().run_in_executor(
            None, upgrade_status, port, token)
        if status == 101:
            break
        await asyncio.sleep(0.05)
    say("after one closed", status)
    for ws in socks:
        await ws.close()


async def shutdown(p, port, token):
    """Open three panels, then wait for the server to close them."""
    socks = [await p.open() for _ in range(3)]
    for ws in socks:
        await asyncio.wait_for(ws.recv(), 5)  # welcome
    say("open")
    codes = [await closed_code(ws, timeout=10) for ws in socks]
    say("closed", *codes)


async def lag(p, port, token, go):
    """Stop reading while the test floods the hub with texts that have a "pad"
    ("pad" below), until the file `go` exists; then read until the snapshot
    came again and two newer plain values texts ("newer") after it; the test
    keeps sending those until this prints its line."""
    ws = await p.open(max_size=None, max_queue=1)
    # The opening messages end with the GPS replay.
    while json.loads(await asyncio.wait_for(ws.recv(), 20)).get("type") != "gps_replay":
        pass
    say("ready")
    while not os.path.exists(go):
        await asyncio.sleep(0.02)
    kinds = []
    newer = None  # newer texts since the first GPS replay
    while newer is None or newer < 2:
        try:
            text = await asyncio.wait_for(ws.recv(), 20)
        except asyncio.TimeoutError:
            break  # the runs so far show what went wrong
        msg = json.loads(text)
        kind = msg.get("type")
        if "pad" in msg:
            kind = "pad"
        elif kind == "values" and "source" not in msg:
            kind = "newer"
        kinds.append(kind)
        if kind == "gps_replay" and newer is None:
            newer = 0
        elif kind == "newer":
            if newer is None:
                break  # no snapshot first: it never fell behind
            newer += 1
    # Runs of one kind, e.g. "pad*80 status values gps_replay pad*190 newer*2".
    runs = []
    for k in kinds:
        if runs and runs[-1][0] == k:
            runs[-1][1] += 1
        else:
            runs.append([k, 1])
    say(" ".join(k if n == 1 else f"{k}*{n}" for k, n in runs))
    # Newer texts may still come: with the one-message queue full, the close
    # would wait its whole timeout for an answer queued behind them.
    reading = asyncio.ensure_future(discard(ws))
    await ws.close()
    await reading


async def discard(ws):
    """Takes and drops messages until the connection is closed."""
    try:
        async for _ in ws:
            pass
    except websockets.ConnectionClosed:
        pass


async def demo(p, port, token):
    """Against the running program with the demo source."""
    ws = await p.open()
    # The demo sends values ten times a second: collect for a while instead
    # of waiting for quiet.
    got = []
    end = asyncio.get_running_loop().time() + 2.5
    while (left := end - asyncio.get_running_loop().time()) > 0:
        try:
            got.append(await asyncio.wait_for(ws.recv(), left))
        except asyncio.TimeoutError:
            break
    kinds = [json.loads(t)["type"] for t in got]
    say("first", kinds[0] if kinds else "none")
    say("kinds", " ".join(sorted(set(kinds))))
    await ws.send('{"type":"set","id":"ctl.parkbrake_ratio","value":1,"ref":1}')
    while True:
        msg = json.loads(await asyncio.wait_for(ws.recv(), 5))
        if msg["type"] == "command_result":
            say("result", msg["ok"], msg["reason"])
            break
    say("open")
    say("closed", await closed_code(ws, timeout=10))


async def quiet(p, port, token):
    """Open a panel, then send nothing for 3 s (the library still answers the
    socket's pings by itself); then ask for a pong."""
    ws = await p.open()
    await drain(ws, show=False)
    await asyncio.sleep(3)
    try:
        await ws.send('{"type":"ping"}')
        while json.loads(await asyncio.wait_for(ws.recv(), 5))["type"] != "pong":
            pass
        say("pong")
    except websockets.ConnectionClosed:
        say("closed", ws.close_code)


SCENARIOS = {f.__name__: f for f in [first, busy, limit, shutdown, lag, demo, quiet]}


async def main():
    name, port, token = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    await SCENARIOS[name](Panel(port, token), port, token, *sys.argv[4:])


if __name__ == "__main__":
    try:
        asyncio.run(asyncio.wait_for(main(), 60))
    except Exception as e:  # any failure is the scenario's failure
        print(f"panel_client: {type(e).__name__}: {e}", file=sys.stderr)
        sys.exit(1)
