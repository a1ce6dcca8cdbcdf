"""Devices that keep every place of the LAN table young with connections that
never finish a request, reset and opened again at once, beside tablets that
pair or come back and the PC's own panel, on the real binary between two
network namespaces.

Each flood connection sends something the server reads and parses at once,
but that never makes a request: what it sent earns it nothing, however young
it is. The service runs in namespace A at a descriptor limit of 1,024 (its
LAN server holds at most 384 connections). The paired tablet has proven
itself and holds its welcomed panel socket before the flood starts; the PC's
panel on 127.0.0.1 inside A runs all along. Beside the flood, each from an
address of its own that nothing came from before:

- a new tablet pairs by its QR code (page, claim, /ws as the page retries it)
  within 10 s, 8 of 10 times;
- a first GET /lan/hello is answered on its first try within 3 s, 9 of 10
  times;
and the proven tablet's new /ws are welcomed 10 of 10 times, each within the
bound below, its panel runs on, the PC's panel keeps 90% of its quiet rate
and the PC's GET /health answers 10 of 10 within 1 s.

What each try met is printed.

    reset_flood_netns_test.py SCENARIO BINARY

    header         12 addresses x 32, each sending a request header without
                   its end at once and reset 0.8 s after its connect.
    header_double  the same from 24 addresses x 32: twice what the table
                   holds.
    header_wide    the same from 96 addresses x 4.
    trickle        12 addresses x 32, each sending GET /lan/hello one byte
                   every 20 ms and reset 0.9 s after its connect.
"""

import json
import sys
import threading
import time

from active_flood_netns_test import health_tries
from lan_netns_test import PORT, check, fail
from netns import require_root
from pipeline_flood_netns_test import (first_requests, health_bound, scenario_failures,
                                       welcome_tries)
from proven_netns_test import (CONN_FLOOD, PY, TRIES, Flood, add_addresses, first_pairings,
                               page_files, run_scene, welcomed)

# Each flooder ends by itself after this, whatever the test does: past every
# try's time when all of them fail.
FLOODER_SECONDS = 400

# The proven tablet's new /ws beside the flood, 10 of 10, each within
# WELCOME_FLOOR_MS or WELCOME_REST_TIMES its slowest welcome without the
# flood, measured in the same run, whichever is longer. A flood that asks
# nothing of the server but to take in its connections costs the tablet the
# same work done a little more often, not a place in a queue; a sanitized
# build on a busy machine does all of it several times slower, so its welcome
# without the flood says how slow the machine is. Measured on the sanitized
# build at a load of 15-23: 63-115 ms without the flood, 73-501 ms beside it
# (at most 5 times the slowest without). A tablet kept out is not welcomed at
# all.
WELCOME_FLOOR_MS = 1000
WELCOME_REST_TIMES = 10
# A flood the server answers (a reply started on each connection) costs the
# tablet a place in the server's queue as well: beside such a flood the
# welcome may also take WELCOME_GET_TIMES the slowest first GET answered
# beside it in the same run. A welcome waits its turn in that queue several
# times (the connection, the upgrade's reply, the device's hello, the
# welcome) where a GET waits once or twice, so a proven tablet is held to no
# worse than a stranger. On the sanitized build beside 384 x 1 young unread
# writes, at a load of 48-57: 65-251 ms without the flood, 1.4-3.9 s beside
# it, first GETs 0.7-2.8 s; at 38-42: 67-125 ms, 0.07-2.3 s, 0.4-0.8 s (2.8
# times the slowest GET).
WELCOME_GET_TIMES = 5


def reset_flood(addresses, per, how, after):
    """ADDRESSES x PER connections, each sending HOW and reset AFTER s from
    its connect: held_flood's arguments."""
    return (addresses, per, f"{addresses} addresses x {per} {how} reset at {after} s",
            lambda scene: ("reset", [how, str(after)]),
            # Every place taken, and each of them opened again at least once.
            2 * addresses * per)


SCENARIOS = {
    "header": reset_flood(12, 32, "header", 0.8),
    "header_double": reset_flood(24, 32, "header", 0.8),
    "header_wide": reset_flood(96, 4, "header", 0.8),
    "trickle": reset_flood(12, 32, "trickle", 0.9),
}


def welcome_bound(rest, flood, what, get_s=None):
    """Whether every welcome beside the flood (FLOOD, from welcome_tries) came
    within the bound: a failure's words, or None. REST is the same tries
    without the flood; GET_S, for a flood the server answers, the slowest
    first GET beside it."""
    rest_ms = [round(t["ms"]) for t in rest if welcomed(t, "/ws")]
    check(len(rest_ms) == len(rest), f"the proven tablet's /ws without a flood: {rest}")
    flood_ms = [round(t["ms"]) for t in flood if welcomed(t, "/ws")]
    bound = max(WELCOME_FLOOR_MS, WELCOME_REST_TIMES * max(rest_ms),
                WELCOME_GET_TIMES * 1000 * (get_s or 0))
    print(f"{what}: the proven tablet's /ws welcomed {len(flood_ms)} of {len(flood)} (ms "
          f"{sorted(flood_ms)}; without the flood {sorted(rest_ms)}); bound {bound:.0f} ms",
          flush=True)
    for t in flood:
        if not welcomed(t, "/ws"):
            print(f"  not welcomed: {json.dumps(t)}", flush=True)
    slow = [ms for ms in flood_ms if ms > bound]
    if len(flood_ms) < len(flood) or slow:
        return (f"{what}: the proven tablet's /ws welcomed {len(flood_ms) - len(slow)} of "
                f"{len(flood)} within {bound:.0f} ms")
    return None


def held_flood(addresses, per, what, mode, going, answered_flood=False, holds=None):
    """The run of a flood of ADDRESSES x PER connections (WHAT, for the
    printout), in two flooders of conn_flood.py: MODE(scene) gives the
    command and its arguments between PER and the seconds. The tries start
    once the flooders have opened GOING connections. ANSWERED_FLOOD: the
    server starts a reply on each of them (see WELCOME_GET_TIMES). HOLDS,
    when given, is asked after the tries, the flood still going, whether
    what the flooders counted holds its rule: HOLDS(flood, what) gives a
    failure's words, or None."""

    def run(net, scene):
        files = page_files(scene.tablet)
        command, args = mode(scene)
        sources = add_addresses(net, addresses + 2 * TRIES)
        flooders, fresh = sources[:addresses], iter(sources[addresses:])
        rest = welcome_tries(scene.tablet)
        mark = scene.panel.mark()
        flood = Flood(net, [[PY, CONN_FLOOD, command, net.a_addr, str(PORT), json.dumps(part),
                             str(per)] + args + [str(FLOODER_SECONDS)]
                            for part in (flooders[0::2], flooders[1::2])])
        health, stop = [], threading.Event()
        try:
            flood.get_going(going, seconds=20)
            started, opened = time.monotonic(), flood.opened()
            checker = threading.Thread(target=health_tries, args=(net, scene.svc, health, stop))
            checker.start()
            paired = first_pairings(scene, files, fresh, what)
            answered, slowest_get = first_requests(scene.tablet, fresh, what)
            proven = welcome_tries(scene.tablet)
            checker.join(timeout=TRIES * 40)
            held = scene.tablet.held_open()
            end = scene.panel.span(mark)
            spent = time.monotonic() - started
            counts = ", ".join(f"{flood.opened(key)} {key}" for key in ("ended", "replying")
                               if key in (flood.out[0].last() or {}))
            print(f"{what}: the tries took {spent:.1f} s; the flood opened "
                  f"{(flood.opened() - opened) / spent:.0f} connections a second meanwhile; "
                  f"in all {counts}", flush=True)
            # Tries that met no flood prove nothing.
            check(all(p.poll() is None for p in flood.procs),
                  "a flooder ended before the tries did")
            rule = holds(flood, what) if holds else None
        finally:
            stop.set()
            flood.stop()

        scene.failures += scenario_failures(
            scene, what, paired, answered,
            (welcome_bound(rest, proven, what, slowest_get if answered_flood else None),
             health_bound(health, what), rule), held, mark, end)

    return run


def scenario_main(scenarios, tag):
    """Runs the scenario named on the command line with the binary given
    after it."""
    require_root()
    name, binary = sys.argv[1], sys.argv[2]
    if name not in scenarios:
        fail("unknown scenario " + name)
    run_scene(held_flood(*scenarios[name]), 2, 768, tag + name[:6], binary)


def main():
    scenario_main(SCENARIOS, "rf")


if __name__ == "__main__":
    main()
