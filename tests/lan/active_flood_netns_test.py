"""More busy connections than the LAN server holds, every one of them asking
all the time, beside the PC's own panels and tablets that pair or come back,
on the real binary between two network namespaces.

The service runs in namespace A at a descriptor limit of 1,024 (its LAN server
holds at most 384 connections). The paired tablet has proven itself and holds
its welcomed panel socket before the flood starts; the PC's panel on
127.0.0.1 inside A runs all along. Then 96 addresses x 8 keep-alive
connections each send GET /lan/hello every 0.5-1 s and open again at once
whatever the server closes, for at least FLOOD_SECONDS and until every try
below is done. Meanwhile:

- the PC's panel keeps 90% of its quiet rate;
- local GET /health answers 10 of 10 within 1 s, the slowest in 500 ms;
- a new tablet pairs by its QR code (page, claim, /ws) from a fresh address
  within 10 s, 8 of 10 times;
- the proven tablet's /ws is welcomed 10 of 10 times, each within 1 s or
  WELCOME_TURNS of the flood's turns, whichever is longer.

What each try met is printed.

    active_flood_netns_test.py BINARY
"""

import json
import sys
import threading
import time

from lan_netns_test import PORT, check, fail
from netns import require_root
from proven_netns_test import (CONN_FLOOD, PY, TRIES, TRY_SECONDS, Flood, add_addresses,
                               first_pairings, page_files, run_scene, welcomed)

ADDRESSES = 96
PER_ADDRESS = 8
EVERY = "0.5-1"
FLOOD_SECONDS = 25
# Each flooder ends by itself after this, whatever the test does.
FLOODER_SECONDS = 150

PANEL_SHARE = 0.9
HEALTH_SECONDS = 1.0
HEALTH_SLOWEST = 0.5
PAIRINGS_NEEDED = 8
# The proven tablet's new /ws beside the flood, 10 of 10, each within
# WELCOME_FLOOR_MS or WELCOME_TURNS of the flood's turns, whichever is
# longer. A turn is how long one of the flood's own requests waited for its
# answer, on average, while the tablet tried (the same run, the same load): a
# flood that keeps the LAN threads busy slows every exchange by about that,
# and a sanitized build on a busy machine several times more than an
# optimized one. A welcome is a connect, an upgrade and a hello: a tablet
# served in the flood's order waits a few turns for each. Measured on the
# sanitized build at a load of 8-21: a turn of 380-550 ms, welcomes of
# 0.56-1.5 s (1.5-2.7 turns; 65-170 ms without the flood). On an optimized
# build the turn is tens of milliseconds (mostly the flooders' own) and the
# floor alone holds.
WELCOME_FLOOR_MS = 1000
WELCOME_TURNS = 5


def health_tries(net, svc, out, stop):
    """TRIES local GET /health, about one a second, into OUT as (http code,
    seconds); ends early once STOP is set."""
    for _ in range(TRIES):
        run = net.run(net.a, ["curl", "-s", "-o", "/dev/null", "--max-time", "5",
                              "-w", "%{http_code} %{time_total}",
                              f"http://127.0.0.1:{svc.port}/health"],
                      capture_output=True, text=True, timeout=35)
        code, _, spent = run.stdout.partition(" ")
        out.append((int(code) if code.isdigit() else 0, float(spent or 0)))
        if stop.wait(1):
            break


def proven_tries(tablet):
    """TRIES of the proven tablet's /ws from its own address: (welcomed, ms)."""
    got = []
    for _ in range(TRIES):
        t = tablet.socket("/ws", timeout=TRY_SECONDS)
        got.append((welcomed(t, "/ws"), round(t.get("ms", 0))))
    return got


def flood_counts(flood):
    """The flooders' count of requests answered, and of the ms they waited."""
    return flood.opened("answered"), flood.opened("waited_ms")


def flood_turn(flood, since):
    """The flood's turn in ms: how long its requests answered since SINCE
    (from flood_counts) waited for their answers, on average."""
    answered, waited = (now - then for now, then in zip(flood_counts(flood), since))
    return waited / answered if answered > 0 else None


def run(net, scene):
    files = page_files(scene.tablet)
    # The same welcome without the flood, at the machine's load of the moment.
    quiet = proven_tries(scene.tablet)
    check(all(ok for ok, _ in quiet), f"the proven tablet's /ws without the flood: {quiet}")
    fresh_count = 2 * TRIES
    sources = add_addresses(net, ADDRESSES + fresh_count)
    flooders, fresh = sources[:ADDRESSES], iter(sources[ADDRESSES:])
    what = f"{ADDRESSES} addresses x {PER_ADDRESS} asking every {EVERY} s"
    failures = []
    mark = scene.panel.mark()
    flood = Flood(net, [[PY, CONN_FLOOD, "flood", net.a_addr, str(PORT), json.dumps(part),
                         str(PER_ADDRESS), EVERY, str(FLOODER_SECONDS)]
                        for part in (flooders[0::2], flooders[1::2])])
    health, stop = [], threading.Event()
    try:
        flood.get_going(ADDRESSES * PER_ADDRESS, seconds=20)
        started, since = time.monotonic(), flood_counts(flood)
        checker = threading.Thread(target=health_tries, args=(net, scene.svc, health, stop))
        checker.start()
        paired = first_pairings(scene, files, fresh, what)
        proven = proven_tries(scene.tablet)
        # Over all the tries: the flooders report once a second, and the
        # tablet's alone may take less.
        turn_ms = flood_turn(flood, since)
        checker.join(timeout=TRIES * 40)
        # The panel's rate over the whole flood, which lasts FLOOD_SECONDS at
        # least.
        end = scene.panel.span(mark, seconds=FLOOD_SECONDS)
        print(f"{what}: the tries took {time.monotonic() - started:.1f} s", flush=True)
    finally:
        stop.set()
        flood.stop()

    if paired < PAIRINGS_NEEDED:
        failures.append(f"first pairings: {paired} of {TRIES}")
    check(turn_ms is not None, "the flood had no request answered during the tablet's tries")
    bound = max(WELCOME_FLOOR_MS, WELCOME_TURNS * turn_ms)
    good = sum(ok and ms <= bound for ok, ms in proven)
    print(f"{what}: the proven tablet's /ws welcomed within {bound:.0f} ms {good} of {TRIES} "
          f"(welcomed, ms: {proven}; without the flood {quiet}; the flood's turn "
          f"{turn_ms:.0f} ms)", flush=True)
    if good < TRIES:
        failures.append(f"the proven tablet's /ws: {good} of {TRIES} within {bound:.0f} ms")
    answered = [s for code, s in health if code == 200 and s <= HEALTH_SECONDS]
    slowest = max((s for _, s in health), default=0)
    print(f"{what}: local GET /health answered within {HEALTH_SECONDS:.0f} s {len(answered)} of "
          f"{TRIES}, the slowest in {slowest * 1000:.0f} ms (code, s: {health})", flush=True)
    if len(answered) < TRIES or len(health) < TRIES or slowest > HEALTH_SLOWEST:
        failures.append(f"local /health: {len(answered)} of {TRIES} within "
                        f"{HEALTH_SECONDS:.0f} s, the slowest {slowest:.3f} s")
    panel = scene.panel.kept_rate(scene.rate, mark, end, what, share=PANEL_SHARE)
    if panel:
        failures.append(panel)
    scene.failures += failures


def main():
    require_root()
    run_scene(run, 2, 768, "pvactv", sys.argv[1])


if __name__ == "__main__":
    main()
