"""Tablets that vanish from the Wi-Fi and come back, on the real binary.

vantrel-core runs in namespace A (the PC); two paired tablets run in
namespace B, each on an address of its own and talking to an address of the
PC's own, so each tablet's link can be made silent alone: both ends'
neighbour entries for the other end are set to a hardware address nobody
has, and every frame is lost, with no reset and no link change. Each tablet
holds two panel sockets and one mirror socket (all four panel places taken);
the pages answer pings, as browsers do, and send nothing else.

    vanish_netns_test.py BINARY

1. 20 s of silence from every page with the links up: nothing is cut and
   no panel socket has a gap over 3 s.
2. Tablet 1's link goes silent: within 15 s GET /lan/devices says it has no
   live connection, while tablet 2's sockets run on uncut, with no gap over
   3 s. Its pages are gone on its side (the browser forgot them); after 30 s
   the link returns, and its three new pages, retrying every 0.5 s, are each
   welcomed within 3 s.
3. Both links go silent for 6 s; after 3 s the pages close their sockets as
   a browser does (a close frame, then the end of the connection, both lost
   at first) and retry every 0.5 s. All six are welcomed within 3 s of the
   return.

Prints the figures of each step.
"""

import json
import signal
import subprocess
import sys
import threading
import time

from lan_netns_test import PORT, Service, check, fail, pair_by_claim
from netns import NetnsPair, require_root

PY = "/usr/bin/python3"
NOBODY = {"pc": "02:00:00:00:0a:0a", "tablet": "02:00:00:00:0b:0b"}

# One page's socket: tries every 0.5 s until its hello is welcomed, then
# reads until the socket ends. Prints JSON lines with CLOCK_MONOTONIC times:
# {"welcome": t, "tries": n}, {"gap": seconds, "at": t} for each new longest
# wait between two messages over 1 s, {"closed": code, "at": t}. SIGUSR1
# closes the socket as a browser does (close frame, then the connection's
# end after a short wait for the answer) and starts trying again.
PAGE = r"""
import asyncio, json, signal, sys, time, websockets
url, source, hello = sys.argv[1], sys.argv[2], sys.argv[3]
def say(o):
    print(json.dumps(o), flush=True)
async def one(loop, closing):
    tries = 0
    while True:
        tries += 1
        start = time.monotonic()
        try:
            ws = await websockets.connect(url, ping_interval=None, max_size=None,
                                          open_timeout=0.5, close_timeout=0.3,
                                          local_addr=(source, 0))
        except Exception:
            await asyncio.sleep(max(0.0, start + 0.5 - time.monotonic()))
            continue
        try:
            await ws.send(hello)
            first = await asyncio.wait_for(ws.recv(), 3)
        except Exception:
            ws.transport.abort()
            await asyncio.sleep(max(0.0, start + 0.5 - time.monotonic()))
            continue
        say({"welcome": time.monotonic(), "tries": tries, "first": first[:60]})
        break
    last, longest = time.monotonic(), 1.0
    reader = asyncio.ensure_future(ws.recv())
    closer = asyncio.ensure_future(closing.wait())
    while True:
        done, _ = await asyncio.wait({reader, closer}, return_when=asyncio.FIRST_COMPLETED)
        if closer in done:
            reader.cancel()
            say({"closing": time.monotonic()})
            await ws.close()
            return
        try:
            reader.result()
        except websockets.ConnectionClosed:
            say({"closed": ws.close_code, "at": time.monotonic()})
            closer.cancel()
            return
        now = time.monotonic()
        if now - last > longest:
            longest = now - last
            say({"gap": round(longest, 3), "at": now})
        last = now
        reader = asyncio.ensure_future(ws.recv())
async def main():
    loop = asyncio.get_running_loop()
    while True:
        closing = asyncio.Event()
        loop.add_signal_handler(signal.SIGUSR1, closing.set)
        await one(loop, closing)
        if not closing.is_set():
            return
asyncio.run(main())
"""


class Page:
    """One page's socket in namespace B, its events read on a thread."""

    def __init__(self, net, tablet, path, index):
        self.tablet, self.path, self.index = tablet, path, index
        url = f"ws://{tablet.pc}:{PORT}{path}"
        self.proc = net.popen(net.b, [PY, "-c", PAGE, url, tablet.addr, tablet.hello],
                              stdout=subprocess.PIPE, text=True)
        self.events = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.events.append(json.loads(line))

    def seen(self, key, since=0.0):
        """The events of kind `key` from `since` on."""
        when = "welcome" if key == "welcome" else "at"
        with self.lock:
            return [e for e in self.events if key in e and e[when] >= since]

    def welcome_after(self, since):
        got = [e["welcome"] for e in self.seen("welcome", since)]
        return got[0] if got else None

    def kill(self):
        self.proc.kill()
        self.proc.wait()

    def name(self):
        return f"{self.tablet.name} {self.path} #{self.index}"


class Tablet:
    def __init__(self, net, name, addr, pc, creds):
        self.net, self.name, self.addr, self.pc = net, name, addr, pc
        self.creds = creds
        self.hello = json.dumps({"type": "hello", "device_id": creds["device_id"],
                                 "key": creds["key"]})
        self.pages = []

    def open_pages(self):
        self.pages = [Page(self.net, self, p, i) for i, p in enumerate(("/ws", "/ws", "/mirror/pfd"))]
        return self.pages


def mac_of(net, ns, dev):
    out = net.ip(ns, "-j", "link", "show", dev).stdout
    return json.loads(out)[0]["address"]


class Links:
    """Each tablet's link to the PC, made silent or mended by the neighbour
    entries of both ends."""

    def __init__(self, net):
        self.net = net
        self.mac = {"a": mac_of(net, net.a, net.veth_a), "b": mac_of(net, net.b, net.veth_b)}

    def _set(self, tablet, silent):
        net = self.net
        net.ip(net.a, "neigh", "replace", tablet.addr, "lladdr",
               NOBODY["tablet"] if silent else self.mac["b"], "dev", net.veth_a, "nud",
               "permanent")
        net.ip(net.b, "neigh", "replace", tablet.pc, "lladdr",
               NOBODY["pc"] if silent else self.mac["a"], "dev", net.veth_b, "nud", "permanent")

    def silence(self, *tablets):
        for t in tablets:
            self._set(t, True)
        return time.monotonic()

    def mend(self, *tablets):
        for t in tablets:
            self._set(t, False)
        return time.monotonic()


def connected(svc, device_id):
    code, body = svc.control("GET", "/lan/devices")
    check(code == 200, f"/lan/devices: {code} {body}")
    doc = json.loads(body)
    for d in doc if isinstance(doc, list) else doc.get("devices", []):
        if d["id"] == device_id:
            return d["connected"]
    fail(f"device {device_id} not listed: {body}")


def wait_welcomed(pages, since, what, limit=20):
    until = time.monotonic() + limit
    while time.monotonic() < until:
        if all(p.welcome_after(since) for p in pages):
            break
        time.sleep(0.05)
    figures = {p.name(): (round(p.welcome_after(since) - since, 2)
                          if p.welcome_after(since) else None) for p in pages}
    print(f"{what}: welcomed after (s) {figures}", flush=True)
    return figures


def panel_health(pages, since, what):
    """The longest gap and any close on `pages` since `since`."""
    gaps = {p.name(): max([e["gap"] for e in p.seen("gap", since)], default=0) for p in pages
            if p.path == "/ws"}
    closed = [p.name() for p in pages if p.seen("closed", since)]
    print(f"{what}: longest new gap over 1 s {gaps}, closed {closed}", flush=True)
    return gaps, closed


def scenario(net, svc):
    problems = []

    def expect(cond, msg):
        if not cond:
            print("EXPECTED:", msg, flush=True)
            problems.append(msg)

    t1 = Tablet(net, "tablet 1", net.b_addr, net.a_addr, pair_by_claim(net, svc))
    t2 = Tablet(net, "tablet 2", net.subnet + ".3", net.subnet + ".4", pair_by_claim(net, svc))
    links = Links(net)
    links.mend(t1, t2)

    t0 = time.monotonic()
    pages = t1.open_pages() + t2.open_pages()
    wait_welcomed(pages, t0, "opening")
    check(all(p.welcome_after(t0) for p in pages), "every page opens")

    # 1. Quiet pages, links up.
    quiet = time.monotonic()
    time.sleep(20)
    gaps, closed = panel_health(pages, quiet, "20 s quiet")
    expect(not closed, f"quiet pages were cut: {closed}")
    expect(all(g <= 3 for g in gaps.values()), f"a quiet panel had a gap: {gaps}")

    # 2. Tablet 1 vanishes; tablet 2 runs on.
    gone = links.silence(t1)
    time.sleep(1)
    for p in t1.pages:
        p.kill()  # the browser forgets them; what they send now is lost
    seen_gone = None
    while time.monotonic() - gone < 20:
        if connected(svc, t1.creds["device_id"]) == 0:
            seen_gone = time.monotonic() - gone
            break
        time.sleep(0.25)
    print(f"tablet 1 silent: /lan/devices says no live connection after "
          f"{None if seen_gone is None else round(seen_gone, 2)} s", flush=True)
    expect(seen_gone is not None and seen_gone <= 15, "a silent tablet still counted after 15 s")
    expect(connected(svc, t2.creds["device_id"]) == 3, "tablet 2 keeps its 3 connections")
    # Its new pages start trying before the link returns.
    while time.monotonic() - gone < 28:
        time.sleep(0.1)
    t1.open_pages()
    while time.monotonic() - gone < 30:
        time.sleep(0.1)
    back = links.mend(t1)
    figures = wait_welcomed(t1.pages, back, "tablet 1 back after 30 s", limit=60)
    expect(all(v is not None and v <= 3 for v in figures.values()),
           f"tablet 1's pages not all welcomed within 3 s: {figures}")
    gaps, closed = panel_health(t2.pages, gone, "tablet 2 meanwhile")
    expect(not closed, f"tablet 2's sockets were cut: {closed}")
    expect(all(g <= 3 for g in gaps.values()), f"tablet 2 had a gap: {gaps}")

    # 3. Both vanish for 6 s; the pages close as a browser does after 3 s.
    pages = t1.pages + t2.pages
    check(all(p.welcome_after(t0) for p in pages), "every page open before both vanish")
    silent = links.silence(t1, t2)
    while time.monotonic() - silent < 3:
        time.sleep(0.05)
    for p in pages:
        p.proc.send_signal(signal.SIGUSR1)
    while time.monotonic() - silent < 6:
        time.sleep(0.05)
    back = links.mend(t1, t2)
    figures = wait_welcomed(pages, back, "both back after 6 s")
    expect(all(v is not None and v <= 3 for v in figures.values()),
           f"not all pages welcomed within 3 s of the return: {figures}")

    for p in pages:
        p.kill()
    if problems:
        fail("; ".join(problems))


def main():
    require_root()
    binary = sys.argv[1]
    with NetnsPair("vanish") as net:
        # Tablet 2's address and the PC address it talks to.
        net.ip(net.b, "addr", "add", net.subnet + ".3/24", "dev", net.veth_b)
        net.ip(net.a, "addr", "add", net.subnet + ".4/24", "dev", net.veth_a)
        svc = Service(net, binary)
        try:
            svc.start()
            scenario(net, svc)
        finally:
            svc.stop()
    print("ok")


if __name__ == "__main__":
    main()
