#!/usr/bin/python3
"""A tablet's socket for the LAN server tests.

Usage: lan_ws_client.py PORT HOST ACTIONS_JSON [PATH [SOURCE]]

Connects to 127.0.0.1:PORT/ws (or PATH) from SOURCE (an address on the loopback
device; the system's choice without it) sending Host: HOST, then runs the actions in
order and prints one JSON line per event (flushed at once):
  {"send": text}            sends one text message
  {"send_binary": text}     sends it as a binary message
  {"recv": n, "timeout": s} prints up to n messages: {"message": text}
  {"until_close": s}        prints messages until the close: {"closed": code}
  {"ready": true}           prints {"ready": true} (the test may act now)
  {"wait_stdin": true}      waits for a line on standard input
A refused upgrade prints {"status": code, "body": text}.
"""

import asyncio
import json
import sys

import websockets


def say(obj):
    print(json.dumps(obj), flush=True)


async def main(port, host, actions, path="/ws", source=None):
    uri = f"ws://{host}{path}"
    extra = {"local_addr": (source, 0)} if source else {}
    try:
        ws = await websockets.connect(uri, host="127.0.0.1", port=port, ping_interval=None,
                                      max_size=None, open_timeout=20, **extra)
    except websockets.InvalidStatusCode as e:
        say({"status": e.status_code, "body": ""})
        return
    except websockets.exceptions.InvalidHandshake as e:
        say({"refused": str(e)})
        return
    loop = asyncio.get_running_loop()
    try:
        for a in actions:
            if "send" in a:
                await ws.send(a["send"])
            elif "send_binary" in a:
                await ws.send(a["send_binary"].encode())
            elif "recv" in a:
                for _ in range(a["recv"]):
                    text = await asyncio.wait_for(ws.recv(), a.get("timeout", 20))
                    say({"message": text})
            elif "until_close" in a:
                try:
                    while True:
                        text = await asyncio.wait_for(ws.recv(), a["until_close"])
                        say({"message": text})
                except websockets.ConnectionClosed:
                    say({"closed": ws.close_code})
                    return
            elif "ready" in a:
                say({"ready": True})
            elif "wait_stdin" in a:
                await loop.run_in_executor(None, sys.stdin.readline)
    except websockets.ConnectionClosed:
        say({"closed": ws.close_code})
    except asyncio.TimeoutError:
        say({"timeout": True})
    finally:
        await ws.close()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), sys.argv[2], json.loads(sys.argv[3]), *sys.argv[4:6]))
