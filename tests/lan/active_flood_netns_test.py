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
- the proven tablet's /ws is welcomed 10 of 10 times, within 1 s on an
  optimized build.

The 1 s bound is the optimized build's, which is what a pilot runs. On
another build each try has its own limit (TRY_SECONDS) and no more: what
the flood costs there is the flood's own work done slowly, not the order
the tablet is served in. The sanitized build welcomes the tablet in about
0.06 s without the flood and 0.5-0.95 s beside it at rest, and in 0.07-0.1 s
and 1-2.1 s at a load of 7-11, so neither an absolute bound nor a ratio to
the quiet welcome holds there. The quiet welcome is measured first in the
same run and printed beside the tries, to show what the flood cost.

What each try met is printed.

    active_flood_netns_test.py BINARY [optimized|unoptimized]

The build kind defaults to optimized (a person trying the release build);
the suite passes the kind of the build it runs.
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
WELCOME_SECONDS = 1.0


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


def run(net, scene, optimized):
    files = page_files(scene.tablet)
    # The same welcome without the flood, at the machine's load of the moment.
    quiet = proven_tries(scene.tablet)
    check(all(ok for ok, _ in quiet), f"the proven tablet's /ws without the flood: {quiet}")
    bound = WELCOME_SECONDS if optimized else TRY_SECONDS
    print(f"the proven tablet's /ws without the flood (welcomed, ms): {quiet}; beside it each "
          f"within {bound:.0f} s ({'optimized' if optimized else 'unoptimized'} build)",
          flush=True)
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
        started = time.monotonic()
        checker = threading.Thread(target=health_tries, args=(net, scene.svc, health, stop))
        checker.start()
        paired = first_pairings(scene, files, fresh, what)
        proven = proven_tries(scene.tablet)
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
    good = sum(ok and ms <= bound * 1000 for ok, ms in proven)
    print(f"{what}: the proven tablet's /ws welcomed within {bound:.0f} s {good} of "
          f"{TRIES} (welcomed, ms: {proven})", flush=True)
    if good < TRIES:
        failures.append(f"the proven tablet's /ws: {good} of {TRIES} within {bound:.0f} s")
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
    kind = sys.argv[2] if len(sys.argv) > 2 else "optimized"
    if kind not in ("optimized", "unoptimized"):
        fail("unknown build kind " + kind)
    run_scene(lambda net, scene: run(net, scene, kind == "optimized"), 2, 768, "pvactv",
              sys.argv[1])


if __name__ == "__main__":
    main()
