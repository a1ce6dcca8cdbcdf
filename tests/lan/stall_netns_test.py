"""A tablet whose link stalls or drops, on the real binary at a 1,024
descriptor limit.

stall:

vantrel-core runs in namespace A (the PC); in namespace B a paired tablet
holds one LAN panel place with one page, and a device that read the
tablet's key off the Wi-Fi holds the other three from addresses of its own
and says the key's hello every 0.1 s from 32 other addresses. The tablet's
page reads everything it is sent (so it answers pings, as a browser does),
gives its socket up after 3 s without a message (a close frame, then the
end of the connection) and opens a new one from its own address every
0.5 s until it is welcomed.

Each try stalls only the PC-to-tablet direction for 2.5 s: an htb class of
a few bits a second on the PC's end of the link, for packets to the
tablet's address. The try passes when no hello from another address is
welcomed (it would have taken the tablet's place) and the tablet has a
welcomed, talking session within 3 s of the stall's end.

returns:
A paired tablet holds all four LAN panel places with four pages (as
above). Its link goes silent both ways (the neighbour entries of both ends
point at a hardware address nobody has: every frame is lost, with no reset)
for 3, 6, 8, 9.5 and 11 s in turn. After each return all four pages are
welcomed or talking again within 2 s, and none is refused with 503 later
than 2 s after the return.

    stall_netns_test.py stall|returns BINARY

Prints each try's figures.
"""

import json
import subprocess
import sys
import time

from lan_netns_test import PORT, Service, check, fail, pair_by_claim
from netns import NetnsPair, require_root
from proven_netns_test import Lines

PY = "/usr/bin/python3"
TRIES = 5
STALL = 2.5
BACK_WITHIN = 3.0
THIEF_ADDRESSES = 32
DESCRIPTORS = 1024

# The tablet's page. Prints {"welcome": t}, {"talk": t} for a message at
# most every 0.25 s, {"gave_up": t}, {"closed": t}, {"refused": t, "status":
# code} for a refused upgrade; times are CLOCK_MONOTONIC.
PAGE = r"""
import asyncio, json, sys, time, websockets
url, source, hello = sys.argv[1], sys.argv[2], sys.argv[3]
def say(o):
    print(json.dumps(o), flush=True)
async def main():
    while True:
        start = time.monotonic()
        try:
            ws = await websockets.connect(url, ping_interval=None, max_size=None,
                                          open_timeout=0.5, close_timeout=0.3,
                                          local_addr=(source, 0))
        except websockets.InvalidStatusCode as e:
            say({"refused": time.monotonic(), "status": e.status_code})
            await asyncio.sleep(max(0.0, start + 0.5 - time.monotonic()))
            continue
        except Exception:
            await asyncio.sleep(max(0.0, start + 0.5 - time.monotonic()))
            continue
        try:
            await ws.send(hello)
            await asyncio.wait_for(ws.recv(), 3)
        except Exception:
            ws.transport.abort()
            await asyncio.sleep(max(0.0, start + 0.5 - time.monotonic()))
            continue
        said = time.monotonic()
        say({"welcome": said})
        while True:
            try:
                await asyncio.wait_for(ws.recv(), 3)
            except asyncio.TimeoutError:
                say({"gave_up": time.monotonic()})
                await ws.close()
                break
            except websockets.ConnectionClosed:
                say({"closed": time.monotonic()})
                break
            now = time.monotonic()
            if now - said >= 0.25:
                say({"talk": now})
                said = now
asyncio.run(main())
"""

# The thief: holds what it is given and asks for more. Prints {"held": n}
# once its first places are held, then {"welcome": t, "source": s} for each
# hello welcomed later, and {"tries": n} on a line "count" on its input.
THIEF = r"""
import asyncio, json, sys, time, websockets
url, hello, holders, askers = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), json.loads(sys.argv[4])
def say(o):
    print(json.dumps(o), flush=True)
kept = []
async def drain(ws):
    try:
        async for _ in ws:
            pass
    except websockets.WebSocketException:
        pass
async def one(source):
    try:
        ws = await websockets.connect(url, ping_interval=None, max_size=None, open_timeout=2,
                                      close_timeout=0.3, local_addr=(source, 0))
    except Exception:
        return None
    try:
        await ws.send(hello)
        first = json.loads(await asyncio.wait_for(ws.recv(), 2))
    except Exception:
        ws.transport.abort()
        return None
    if first.get("type") != "welcome":
        ws.transport.abort()
        return None
    kept.append(asyncio.ensure_future(drain(ws)))
    return ws
async def main():
    loop = asyncio.get_running_loop()
    held = 0
    while held < len(holders):
        if await one(holders[held]):
            held += 1
        else:
            await asyncio.sleep(0.2)
    say({"held": held})
    tries = 0
    async def ask(source):
        if await one(source):
            say({"welcome": time.monotonic(), "source": source})
    async def counter():
        while True:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            if not line:
                return
            say({"tries": tries})
    asyncio.ensure_future(counter())
    i = 0
    while True:
        asyncio.ensure_future(ask(askers[i % len(askers)]))
        tries += 1
        i += 1
        await asyncio.sleep(0.1)
asyncio.run(main())
"""


class Events(Lines):
    """A helper's JSON lines, read on a thread, looked up by key."""

    def of(self, key, since=0.0):
        with self.cond:
            return [e for e in self.lines if e is not None and key in e and
                    (not isinstance(e[key], (int, float)) or e[key] >= since)]

    def wait(self, pred, limit):
        """PRED's answer once it has one, or its last after LIMIT seconds; woken by
        each new line."""
        with self.cond:
            return self.cond.wait_for(pred, limit)


class Stall:
    """The PC-to-tablet direction through an htb class of a few bits a
    second, on the PC's end of the link."""

    def __init__(self, net, tablet):
        self.net, self.tablet = net, tablet

    def _tc(self, *args):
        got = self.net.run(self.net.a, ["tc"] + list(args), capture_output=True, text=True)
        check(got.returncode == 0, f"tc {' '.join(args)}: {got.stderr}")

    def begin(self):
        dev = self.net.veth_a
        self._tc("qdisc", "add", "dev", dev, "root", "handle", "1:", "htb", "default", "10")
        self._tc("class", "add", "dev", dev, "parent", "1:", "classid", "1:10", "htb", "rate",
                 "1gbit")
        self._tc("class", "add", "dev", dev, "parent", "1:", "classid", "1:20", "htb", "rate",
                 "8bit", "ceil", "8bit")
        self._tc("filter", "add", "dev", dev, "parent", "1:", "protocol", "ip", "prio", "1", "u32",
                 "match", "ip", "dst", self.tablet + "/32", "flowid", "1:20")
        return time.monotonic()

    def end(self):
        self._tc("qdisc", "del", "dev", self.net.veth_a, "root")
        return time.monotonic()


def scenario_stall(net, svc):
    tries = TRIES
    creds = pair_by_claim(net, svc)
    hello = json.dumps({"type": "hello", "device_id": creds["device_id"], "key": creds["key"]})
    url = f"ws://{net.a_addr}:{PORT}/ws"
    thief_addresses = [f"{net.subnet}.{10 + i}" for i in range(THIEF_ADDRESSES + 3)]
    batch = "".join(f"addr add {a}/24 dev {net.veth_b}\n" for a in thief_addresses)
    added = subprocess.run(["ip", "-n", net.b, "-batch", "-"], input=batch, capture_output=True,
                           text=True)
    check(added.returncode == 0, f"addresses: {added.stderr}")

    page = Events(net.popen(net.b, [PY, "-c", PAGE, url, net.b_addr, hello],
                            stdout=subprocess.PIPE, text=True))
    check(page.wait(lambda: page.of("welcome"), 30), "the tablet's page is welcomed")
    thief = Events(net.popen(net.b, [PY, "-c", THIEF, url, hello,
                                     json.dumps(thief_addresses[:3]),
                                     json.dumps(thief_addresses[3:])],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
    check(thief.wait(lambda: thief.of("held"), 30), "the thief holds the other three places")

    stall = Stall(net, net.b_addr)
    figures, problems = [], []
    for k in range(tries):
        # The tablet talks before each try.
        steady = time.monotonic()
        check(page.wait(lambda: page.of("talk", steady) or
                        [e for e in page.of("welcome", steady)], 30),
              "the tablet talks before the stall")
        began = stall.begin()
        while time.monotonic() - began < STALL:
            time.sleep(0.01)
        ended = stall.end()

        def back():
            seen = [e["welcome"] for e in page.of("welcome", ended)]
            seen += [e["talk"] for e in page.of("talk", ended)]
            return min(seen) if seen else None

        live_after = page.wait(back, BACK_WITHIN + 1.0)
        took = [e for e in thief.of("welcome") if e["welcome"] >= began]
        gave_up = [round(e["gave_up"] - began, 2) for e in page.of("gave_up", began)]
        row = {"try": k + 1,
               "tablet live after the stall's end (s)":
                   None if live_after is None else round(live_after - ended, 2),
               "page gave up at (s)": gave_up,
               "stolen welcomes": [(round(e["welcome"] - began, 2), e["source"]) for e in took]}
        print(json.dumps(row), flush=True)
        figures.append(row)
        if took:
            problems.append(f"try {k + 1}: a hello from another address took a place: {took}")
        if live_after is None or live_after - ended > BACK_WITHIN:
            problems.append(f"try {k + 1}: the tablet was not back within {BACK_WITHIN} s")
        if took:
            break  # the thief holds the tablet's place now
    thief.proc.stdin.write("count\n")
    thief.proc.stdin.flush()
    counted = thief.wait(lambda: thief.of("tries"), 5)
    print(f"stolen hellos tried: {counted[-1]['tries'] if counted else '?'}", flush=True)
    if problems:
        fail("; ".join(problems))


SILENCES = (3, 6, 8, 9.5, 11)
RETURN_WITHIN = 2.0
NOBODY = {"pc": "02:00:00:00:0a:0a", "tablet": "02:00:00:00:0b:0b"}


def mac_of(net, ns, dev):
    return json.loads(net.ip(ns, "-j", "link", "show", dev).stdout)[0]["address"]


def scenario_returns(net, svc):
    creds = pair_by_claim(net, svc)
    hello = json.dumps({"type": "hello", "device_id": creds["device_id"], "key": creds["key"]})
    url = f"ws://{net.a_addr}:{PORT}/ws"
    mac = {"a": mac_of(net, net.a, net.veth_a), "b": mac_of(net, net.b, net.veth_b)}

    def link(silent):
        net.ip(net.a, "neigh", "replace", net.b_addr, "lladdr",
               NOBODY["tablet"] if silent else mac["b"], "dev", net.veth_a, "nud", "permanent")
        net.ip(net.b, "neigh", "replace", net.a_addr, "lladdr",
               NOBODY["pc"] if silent else mac["a"], "dev", net.veth_b, "nud", "permanent")
        return time.monotonic()

    link(False)
    pages = [Events(net.popen(net.b, [PY, "-c", PAGE, url, net.b_addr, hello],
                              stdout=subprocess.PIPE, text=True)) for _ in range(4)]
    check(all(p.wait(lambda p=p: p.of("welcome"), 30) for p in pages),
          "the tablet's four pages are welcomed")
    problems = []
    for silence in SILENCES:
        steady = time.monotonic()
        check(all(p.wait(lambda p=p: p.of("talk", steady), 30) for p in pages),
              "every page talks before the link goes silent")
        gone = link(True)
        while time.monotonic() - gone < silence:
            time.sleep(0.01)
        back = link(False)

        def returned(p):
            seen = [e["welcome"] for e in p.of("welcome", back)]
            seen += [e["talk"] for e in p.of("talk", back)]
            return min(seen) if seen else None

        times = [p.wait(lambda p=p: returned(p), RETURN_WITHIN + 1.0) for p in pages]
        after = [None if t is None else round(t - back, 2) for t in times]
        late_refusals = [round(e["refused"] - back, 2) for p in pages
                         for e in p.of("refused", back + RETURN_WITHIN)]
        refusals = sum(len(p.of("refused", gone)) for p in pages)
        print(json.dumps({"silent (s)": silence, "pages back after (s)": after,
                          "refused since the drop": refusals,
                          "refused later than 2 s": late_refusals}), flush=True)
        if any(t is None or t > RETURN_WITHIN for t in after):
            problems.append(f"{silence} s: not every page back within {RETURN_WITHIN} s: {after}")
        if late_refusals:
            problems.append(f"{silence} s: refused later than {RETURN_WITHIN} s: {late_refusals}")
    if problems:
        fail("; ".join(problems))


SCENARIOS = {"stall": scenario_stall, "returns": scenario_returns}


def main():
    require_root()
    name, binary = sys.argv[1], sys.argv[2]
    if name not in SCENARIOS:
        fail("unknown scenario " + name)
    with NetnsPair("st" + name[:4]) as net:
        svc = Service(net, binary, descriptors=DESCRIPTORS)
        try:
            svc.start()
            SCENARIOS[name](net, svc)
        finally:
            svc.stop()
    print("ok")


if __name__ == "__main__":
    main()
