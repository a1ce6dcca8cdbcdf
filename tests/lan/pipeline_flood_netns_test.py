"""Devices that hold the whole LAN table with keep-alive connections, each of
them always having requests the server has not read yet, beside tablets that
pair or move and the PC's own panels, on the real binary between two network
namespaces. Some renew what they hold at will: each request of theirs came
just now, and each connection is reset before a second is out and opened
again from the same address.

The service runs in namespace A at a descriptor limit of 1,024 (its LAN server
holds at most 384 connections). The paired tablet has proven itself and holds
its welcomed panel socket before the flood starts; the PC's panel on
127.0.0.1 inside A runs all along. Beside the flood, each from an address of
its own that nothing came from before:

- a new tablet pairs by its QR code (page, claim, /ws as the page retries it)
  within 10 s, 8 of 10 times;
- a first GET /lan/hello is answered within 3 s, 9 of 10 times;
- the paired tablet gets its page and /ws within 10 s, 8 of 10 times;
and the proven tablet's panel runs on, its new /ws are welcomed 10 of 10
times, each within 1 s or a few of the flood's turns (see WELCOME_TURNS), the
PC's panel keeps 90% of its quiet rate and its GET /health answers 10 of 10
within 1 s.

What each try met is printed.

    pipeline_flood_netns_test.py SCENARIO BINARY

    reading         12 addresses x 32 keep-alive connections, each sending
                    5,000 GET /lan/hello at once and reading every reply.
    reading_wide    the same from 96 addresses x 4.
    unread          12 addresses x 32 keep-alive connections pipelining
                    GET / and never reading.
    answered        384 addresses x 1 keep-alive connections, each sending
                    GET /lan/hello at once and the next as soon as a reply's
                    head is in, reading every reply, reset 0.9 s after its
                    connect and opened again 20 ms later.
    answered_wide   the same from 400 addresses x 1.
    answered_paced  400 addresses x 1, each sending 20 GET /lan/hello at once
                    (pipelined) and one more every 20 ms, reading every
                    reply, reset and opened again as above.
"""

import json
import sys
import threading
import time

from active_flood_netns_test import HEALTH_SECONDS, health_tries
from lan_netns_test import PORT, check, fail
from netns import require_root
from proven_netns_test import (CONN_FLOOD, FLOOD, PLACES, PY, TRIES, TRY_SECONDS, Flood,
                               add_addresses, first_pairings, page_files, paired_on_fresh,
                               run_scene, welcomed)

PIPELINED = 5000
# Each flooder ends by itself after this, whatever the test does: past every
# try's time when all of them fail.
FLOODER_SECONDS = 480

PAIRINGS_NEEDED = 8
MOVES_NEEDED = 8
FIRST_REQUEST_SECONDS = 3
FIRST_REQUESTS_NEEDED = 9
PANEL_SHARE = 0.9
# The proven tablet's new /ws, 10 of 10, each within WELCOME_FLOOR_MS or
# WELCOME_TURNS of the flood's turns, whichever is longer. A turn is what the
# server takes, in the same run, to answer one request on every connection
# the flood holds: a flood that keeps the LAN threads busy slows every
# exchange by its turn, and a sanitized build on a busy machine turns several
# times slower than an optimized one. Measured beside reading floods: the
# sanitized build's welcome took 0.7-2.8 s, 10-35 times its welcome without
# the flood, and 3-5 turns; the optimized build's 0.15-1.0 s, 3-7 turns.
# Beside the asking floods the optimized build's slowest took 0.26-0.65 s at
# a load of 2-13, and 0.4-1.3 s beside stress-ng --cpu 8 at 6-20: 3.5-7
# turns.
# Beside a flood that reads nothing the server is idle, and the floor alone
# holds.
WELCOME_FLOOR_MS = 1000
WELCOME_TURNS = 10


# Each connection of an asking flood is reset this long after its connect,
# before it has lived a second, and opened again from the same address
# ASKING_REOPEN_MS later: whatever a young connection or a fresh request
# earns, the flood earns again at will.
ASKING_RESET_SECONDS = 0.9
ASKING_REOPEN_MS = 20


def two_flooders(net, sources, mode, *args):
    """Two flooders of conn_flood.py's MODE, each from half of SOURCES, with
    ARGS between the sources and the seconds."""
    return [[PY, CONN_FLOOD, mode, net.a_addr, str(PORT), json.dumps(part)]
            + [str(a) for a in args] + [str(FLOODER_SECONDS)]
            for part in (sources[0::2], sources[1::2])]


def reading(addresses, per):
    return (addresses, per, f"{addresses} addresses x {per} reading pipeliners",
            lambda net, sources: two_flooders(net, sources, "pipeline", per, PIPELINED),
            ("answered", addresses * per))


def asking(addresses, ahead, every_ms):
    """ADDRESSES x 1 connections, each sending AHEAD GETs at its connect,
    then the next on each reply's head (EVERY_MS 0) or one every EVERY_MS."""
    how = (f"{ahead} GETs at connect, then one every {every_ms} ms" if every_ms
           else "the next GET on each reply's head")
    return (addresses, 1, f"{addresses} addresses x 1 asking ({how}), reset at "
            f"{ASKING_RESET_SECONDS} s",
            lambda net, sources: two_flooders(net, sources, "asking", 1, ahead, every_ms,
                                              ASKING_RESET_SECONDS, ASKING_REOPEN_MS),
            ("answered", addresses))


def unread(addresses, per):
    def flooders(net, sources):
        return [[PY, FLOOD, "unread", net.a_addr, str(PORT), f"{net.a_addr}:{PORT}",
                 json.dumps(sources), str(per), str(FLOODER_SECONDS)]]
    # The flooder's count of those whose replies wait on it lags on a busy
    # machine (it finds them out by filling their send buffers 40 bytes at a
    # time), so it is only shown; the server stops reading each within a few
    # replies.
    return (addresses, per, f"{addresses} addresses x {per} never-read pipeliners", flooders,
            ("stuck", 0))


SCENARIOS = {
    "reading": reading(12, 32),
    "reading_wide": reading(96, 4),
    "unread": unread(12, 32),
    "answered": asking(384, 1, 0),
    "answered_wide": asking(400, 1, 0),
    "answered_paced": asking(400, 20, 20),
}


def first_requests(tablet, fresh, what):
    """TRIES first GET /lan/hello, each from a fresh address: how many were
    answered within FIRST_REQUEST_SECONDS, and the slowest answer's seconds
    (None when none was answered)."""
    tries = [tablet.curl(["/lan/hello"], seconds=TRY_SECONDS, source=next(fresh))[0]
             for _ in range(TRIES)]
    good = sum(code == 200 and spent <= FIRST_REQUEST_SECONDS for code, spent, _, _ in tries)
    print(f"{what}: a first GET /lan/hello from a fresh address answered within "
          f"{FIRST_REQUEST_SECONDS} s {good} of {TRIES}; (code, s, curl exit): "
          f"{[(c, round(s, 3), e) for c, s, e, _ in tries]}", flush=True)
    return good, max((s for c, s, _, _ in tries if c == 200), default=None)


def welcome_tries(tablet):
    """TRIES of the proven tablet's /ws from its own address: what each met."""
    return [tablet.socket("/ws", timeout=TRY_SECONDS) for _ in range(TRIES)]


def welcome_bound(rest, flood, turn_ms, what):
    """Whether the proven tablet's welcomes beside the flood (FLOOD, from
    welcome_tries) are all there, each within the floor or WELCOME_TURNS of
    the flood's turn (TURN_MS; None when the flood reads nothing): a
    failure's words, or None. REST, the same tries without the flood, is
    shown beside them."""
    rest_ms = [round(t["ms"]) for t in rest if welcomed(t, "/ws")]
    check(len(rest_ms) == len(rest), f"the proven tablet's /ws without a flood: {rest}")
    flood_ms = [round(t["ms"]) for t in flood if welcomed(t, "/ws")]
    bound = max(WELCOME_FLOOR_MS, WELCOME_TURNS * (turn_ms or 0))
    turn = f", the flood's turn {turn_ms:.0f} ms" if turn_ms else ""
    print(f"{what}: the proven tablet's /ws welcomed {len(flood_ms)} of {len(flood)} (ms "
          f"{sorted(flood_ms)}; without the flood {sorted(rest_ms)}); bound {bound:.0f} ms"
          f"{turn}", flush=True)
    for t in flood:
        if not welcomed(t, "/ws"):
            print(f"  not welcomed: {json.dumps(t)}", flush=True)
    slow = [ms for ms in flood_ms if ms > bound]
    if len(flood_ms) < len(flood) or slow:
        return (f"{what}: the proven tablet's /ws welcomed {len(flood_ms) - len(slow)} of "
                f"{len(flood)} within {bound:.0f} ms")
    return None


def health_bound(health, what):
    """Whether the PC's GET /health (HEALTH, from health_tries) answered
    every try within HEALTH_SECONDS: a failure's words, or None."""
    answered = [s for code, s in health if code == 200 and s <= HEALTH_SECONDS]
    print(f"{what}: local GET /health answered within {HEALTH_SECONDS:.0f} s {len(answered)} of "
          f"{len(health)} (code, s: {health})", flush=True)
    if len(answered) < TRIES:
        return f"{what}: local /health {len(answered)} of {TRIES} within {HEALTH_SECONDS:.0f} s"
    return None


def scenario_failures(scene, what, paired, answered, bounds, held, mark, end):
    """The failures' words of one flood's tries: its first pairings (PAIRED
    of TRIES) and first requests (ANSWERED), the words of BOUNDS (None where
    one held), the proven tablet's panel (HELD open) and the PC's panel from
    MARK to END."""
    failures = []
    if paired < PAIRINGS_NEEDED:
        failures.append(f"{what}: first pairings {paired} of {TRIES}")
    if answered < FIRST_REQUESTS_NEEDED:
        failures.append(f"{what}: first requests answered {answered} of {TRIES}")
    failures += [failure for failure in bounds if failure]
    print(f"{what}: the proven tablet's panel {'runs on' if held else 'was cut'}", flush=True)
    if not held:
        failures.append(f"{what}: the proven tablet's panel was cut")
    panel = scene.panel.kept_rate(scene.rate, mark, end, what, share=PANEL_SHARE)
    if panel:
        failures.append(panel)
    return failures


class Turn:
    """The flood's turn from now on: how long the server takes to answer one
    request on each of the HELD connections, from the replies its flooders
    read."""

    def __init__(self, flood, held):
        self.flood, self.held = flood, held
        self.start, self.answered = time.monotonic(), flood.opened("answered")

    def ms(self):
        # The flooders report once a second; a short span would mostly be
        # the report's lag.
        while time.monotonic() - self.start < 5:
            time.sleep(0.2)
        rate = (self.flood.opened("answered") - self.answered) / (time.monotonic() - self.start)
        return 1000 * self.held / max(rate, 1)


def scenario(name):
    # GOING: what the flooders count, and how many of it they must have made
    # before the tries start.
    addresses, per, what, flooders, going = SCENARIOS[name]

    def run(net, scene):
        files = page_files(scene.tablet)
        sources = add_addresses(net, addresses + 3 * TRIES)
        fresh = iter(sources[addresses:])
        rest = welcome_tries(scene.tablet)
        mark = scene.panel.mark()
        flood = Flood(net, flooders(net, sources[:addresses]))
        health, stop = [], threading.Event()
        try:
            flood.get_going(addresses * per, seconds=20)
            flood.get_going(going[1], seconds=20, key=going[0])
            started, opened, counted = time.monotonic(), flood.opened(), flood.opened(going[0])
            checker = threading.Thread(target=health_tries, args=(net, scene.svc, health, stop))
            checker.start()
            paired = first_pairings(scene, files, fresh, what)
            answered, _ = first_requests(scene.tablet, fresh, what)
            # Before the paired tablet's moves: a place one of them gives back
            # waits 3 s for the tablet at that address, not at its own.
            turn = Turn(flood, min(addresses * per, PLACES)) if going[0] == "answered" else None
            proven = welcome_tries(scene.tablet)
            turn_ms = turn.ms() if turn else None
            moved = paired_on_fresh(scene, files, fresh, what)
            checker.join(timeout=TRIES * 40)
            held = scene.tablet.held_open()
            end = scene.panel.span(mark)
            spent = time.monotonic() - started
            now = flood.opened(going[0])
            # What the server did to the flood's connections, where the
            # flooders tell it.
            ends = "".join(f", {flood.opened(key)} {key} in all" for key in ("refused", "ended")
                           if key in (flood.out[0].last() or {}))
            print(f"{what}: the tries took {spent:.1f} s; "
                  f"{(flood.opened() - opened) / spent:.0f} connections opened and " + (
                      f"{(now - counted) / spent:.0f} replies read a second meanwhile"
                      if going[0] == "answered" else f"{now} {going[0]} at their end")
                  + ends, flush=True)
            # Tries that met no flood prove nothing.
            check(all(p.poll() is None for p in flood.procs),
                  "a flooder ended before the tries did")
        finally:
            stop.set()
            flood.stop()

        scene.failures += scenario_failures(
            scene, what, paired, answered,
            (welcome_bound(rest, proven, turn_ms, what), health_bound(health, what)), held,
            mark, end)
        if moved < MOVES_NEEDED:
            scene.failures.append(
                f"{what}: the paired tablet on a fresh address {moved} of {TRIES}")

    return run


def main():
    require_root()
    name, binary = sys.argv[1], sys.argv[2]
    if name not in SCENARIOS:
        fail("unknown scenario " + name)
    run_scene(scenario(name), 2, 768, "pp" + name[:4], binary)


if __name__ == "__main__":
    main()
