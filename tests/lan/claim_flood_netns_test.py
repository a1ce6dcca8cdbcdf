"""Devices that hold the LAN table with connections the kernel's counts make
look as if they waited for us, or as if a reply held up by their own shut
window were still young, beside tablets that pair or come back and the PC's
own panel, on the real binary between two network namespaces.

What such a connection claims is the peer's to make up: it earns it nothing.

The urgent floods hold besides the rule that voids an urgent byte's claim:
the server reads it in line, as an ordinary byte of the request it starts,
so its connection waits for its peer as any unfinished request does. The
goals below do not show that rule by themselves (a newcomer asks the kernel
about few connections, and a connection is passed over for a second at
most, so such a flood stays closable where the byte is left out of line
too), so beside the held connections the flooders send GET /lan/hello with
its first byte urgent from the same addresses, four at a time: none may be
answered but with 200 (a lost urgent byte leaves "ET /lan/hello", a 404),
and at least half must be answered 200 within 3 s.

The service runs in namespace A at a descriptor limit of 1,024 (its LAN
server holds at most 384 connections). The paired tablet has proven itself
and holds its welcomed panel socket before the flood starts; the PC's panel
on 127.0.0.1 inside A runs all along. Beside the flood, each from an address
of its own that nothing came from before:

- a new tablet pairs by its QR code (page, claim, /ws as the page retries it)
  within 10 s, 8 of 10 times;
- a first GET /lan/hello is answered on its first try within 3 s, 9 of 10
  times;
and the proven tablet's new /ws are welcomed 10 of 10 times, each within
max(1 s, 10 times its slowest welcome without the flood), or beside the young
unread writes, which the server answers, 5 times the slowest first GET beside
them (see reset_flood_netns_test.py), its panel runs on,
the PC's panel keeps 90% of its quiet rate and the PC's GET /health answers
10 of 10 within 1 s.

What each try met is printed.

    claim_flood_netns_test.py SCENARIO BINARY

    urgent             35 addresses x 11 (one place more than the table
                       holds), each connection sending one TCP urgent byte
                       and nothing else, held until the server closes it and
                       opened again 10 ms later, and the urgent probes.
    urgent_reopen      the same from 36 addresses x 11: a place closed for
                       one of them is asked for again 10 ms later.
    urgent_wide        the same from 400 addresses x 1.
    young_unread       36 addresses x 11, each connection with a 1 KiB
                       receive buffer pipelining four GETs of the largest file
                       the G1000 page loads, never reading, reset 0.9 s after
                       its connect and opened again at once.
    young_unread_wide  the same from 384 addresses x 1.
"""

import re

from conn_flood import URGENT_PROBE_SECONDS
from lan_netns_test import PORT, check
from reset_flood_netns_test import scenario_main

# The flood's urgent probes (see conn_flood.py): at least this many in all,
# none answered without its urgent byte, and at least this share of them
# answered 200 in time.
PROBES_NEEDED = 20
PROBES_IN_LINE_SHARE = 0.5

UNREAD_PAGE = "/g1000.html"
UNREAD_PIPELINED = 4
UNREAD_RESET_SECONDS = 0.9


def urgent_read_in_line(flood, what):
    """Whether the server read the urgent probes' urgent bytes as request
    bytes (see PROBES_IN_LINE_SHARE): a failure's words, or None."""
    probed, in_line, dropped = (flood.opened(k) for k in ("probed", "in_line", "dropped"))
    statuses = {}
    for out in flood.out:
        for status, n in ((out.last() or {}).get("statuses") or {}).items():
            statuses[status] = statuses.get(status, 0) + n
    print(f"{what}: GET /lan/hello with its first byte urgent, from the flood's addresses: "
          f"{probed} sent, {in_line} answered 200 within {URGENT_PROBE_SECONDS} s, {dropped} "
          f"answered without their urgent byte {statuses}", flush=True)
    if dropped:
        return (f"{what}: {dropped} of {probed} urgent probes answered without their urgent "
                f"byte {statuses}: the server leaves urgent bytes out of line")
    if in_line < PROBES_IN_LINE_SHARE * probed or probed < PROBES_NEEDED:
        return (f"{what}: urgent probes answered 200 within {URGENT_PROBE_SECONDS} s "
                f"{in_line} of {probed}")
    return None


def urgent(addresses, per):
    # Each connection holds its place until the server's own time-out, so
    # the flood is going once every one of them has been opened.
    return (addresses, per, f"{addresses} addresses x {per} sending one urgent byte",
            lambda scene: ("urgent", []), addresses * per, False, urgent_read_in_line)


def largest_file(tablet, page):
    """The path of the largest file PAGE loads from the LAN server, as the
    page names it, and its size."""
    base = f"http://{tablet.net.a_addr}:{PORT}"
    got = tablet.net.run(tablet.net.b, ["curl", "-s", "--max-time", "20", "-H",
                                        "Host: " + tablet.host, base + page],
                         capture_output=True, text=True)
    refs = sorted({r for r in re.findall(r'(?:src|href)="(/[^"]*)"', got.stdout)
                   if not r.endswith(".html")})
    check(refs, f"{page} loads nothing: {got.stdout[:200]!r}")
    cmd = ["curl", "-s", "--max-time", "20", "-H", "Host: " + tablet.host,
           "-w", "%{http_code} %{size_download}\\n"]
    for r in refs:
        cmd += ["-o", "/dev/null", base + r]
    lines = tablet.net.run(tablet.net.b, cmd, capture_output=True, text=True).stdout.split()
    codes, sizes = lines[0::2], [int(n) for n in lines[1::2]]
    check(codes == ["200"] * len(refs), f"{page}'s files: {list(zip(refs, codes))}")
    size, ref = max(zip(sizes, refs))
    print(f"the largest file {page} loads: {ref}, {size} bytes", flush=True)
    return ref, size


def young_unread(addresses, per):
    def mode(scene):
        path, _ = largest_file(scene.tablet, UNREAD_PAGE)
        return "unread", [path, str(UNREAD_PIPELINED), str(UNREAD_RESET_SECONDS)]
    # Every place taken, and each of them reset and opened again at least
    # once.
    return (addresses, per, f"{addresses} addresses x {per} young unread writes, reset at "
            f"{UNREAD_RESET_SECONDS} s", mode, 2 * addresses * per, True)


SCENARIOS = {
    "urgent": urgent(35, 11),
    "urgent_reopen": urgent(36, 11),
    "urgent_wide": urgent(400, 1),
    "young_unread": young_unread(36, 11),
    "young_unread_wide": young_unread(384, 1),
}


def main():
    scenario_main(SCENARIOS, "cl")


if __name__ == "__main__":
    main()
