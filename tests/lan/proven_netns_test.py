"""A paired tablet that has proven itself keeps its place beside floods of
devices that never prove themselves, on the real binary between two network
namespaces.

The service runs in namespace A at a descriptor limit of 1,024 (so its LAN
server holds at most 384 connections); the tablet (the namespace's own
address) and up to ~400 other addresses share the link in namespace B. The
tablet pairs and holds its welcomed panel socket before any flood starts. A
PC panel on 127.0.0.1 inside A runs all along and must keep its rate.

Each try gets a few seconds, so a loaded machine does not fail it; the tablet
must succeed at least 9 of 10 times. What each try met is printed.

    proven_netns_test.py SCENARIO BINARY

    badframe   3 addresses x 30 upgrades that send one frame that is not a
               hello and never answer the close; the tablet's /ws and
               /mirror/pfd with its hello 50 ms (and 1 s) after the upgrade.
    churn      40 addresses x 2 silent upgrades reopened at once; the
               tablet's /ws with its hello 50 ms (and 1 s) after the upgrade.
    unread     12 addresses x 32 keep-alive connections pipelining GET / and
               never reading; the tablet's GET /lan/hello and its /ws.
    pageload   other addresses holding 1, 2, 3, 5 or 6 idle keep-alive
               connections each, 384 in all; the tablet loads the panel page
               over 6 parallel connections.
    spread     idle connections from 96 addresses x 4 and from 384 x 1,
               reopened at once: a tablet pairing for the first time and the
               paired tablet, each from a fresh address every try, get their
               page, claim and panel within 10 s; the proven tablet's page
               loads and its panel runs on; the PC's panel keeps 90% of its
               rate.
    stolen     the tablet's key replayed from 32 addresses: at most 4 of them
               go first, and the tablet's hello is welcomed beside a churn of
               silent upgrades from all 32.
"""

import json
import os
import re
import subprocess
import sys
import threading
import time

from lan_netns_test import PORT, Service, check, fail, pair_by_claim
from netns import SKIP, NetnsPair, require_root

HERE = os.path.dirname(os.path.abspath(__file__))
PY = "/usr/bin/python3"
FLOOD = os.path.join(HERE, "proven_flood.py")
TABLET = os.path.join(HERE, "hello_flood.py")
CONN_FLOOD = os.path.join(HERE, "conn_flood.py")

DESCRIPTORS = 1024
# What the LAN server holds at DESCRIPTORS.
PLACES = 384
TRIES = 10
NEEDED = 9
HELLO_DELAY_MS = 50
# Where a flood pushes sockets out, the tablet's socket must outlast a slow
# hello too: well inside the 3 s the hello may take, and long enough that a
# slow (sanitized) build's flood would push it out were it not kept.
HELLO_DELAYS_MS = (HELLO_DELAY_MS, 1000)
# What one try of the tablet may take on a loaded machine.
TRY_SECONDS = 5
PAGE_SECONDS = 8
# Each flood ends by itself after this, whatever the test does.
FLOOD_SECONDS = 150


def skip(why):
    print("skipped:", why, flush=True)
    sys.exit(SKIP)


def require_machine(cores, memory_mb):
    if (os.cpu_count() or 1) < cores:
        skip(f"needs {cores} cores, the machine has {os.cpu_count()}")
    with open("/proc/meminfo") as f:
        info = dict(line.split(":", 1) for line in f)
    available = int(info["MemAvailable"].split()[0]) // 1024
    if available < memory_mb:
        skip(f"needs {memory_mb} MiB of free memory, the machine has {available}")
    for tool in ("prlimit", "curl"):
        if subprocess.run(["which", tool], capture_output=True).returncode != 0:
            skip(f"needs {tool}")
    if subprocess.run([PY, "-c", "import websockets"], capture_output=True).returncode != 0:
        skip("needs python3-websockets")


def add_addresses(net, count):
    """COUNT more addresses on the tablet's side of the link: first from the
    link's own /24, then from 172.16.0.0/16, which the PC reaches on the same
    link."""
    own = [f"{net.subnet}.{i}" for i in range(10, 250)][:count]
    extra = [f"172.16.{k // 250}.{k % 250 + 1}" for k in range(count - len(own))]
    lines = [f"addr add {a}/24 dev {net.veth_b}" for a in own]
    lines += [f"addr add {a}/32 dev {net.veth_b}" for a in extra]
    if extra:
        net.ip(net.a, "route", "add", "172.16.0.0/16", "dev", net.veth_a)
    batch = subprocess.run(["ip", "-n", net.b, "-batch", "-"], input="\n".join(lines) + "\n",
                           capture_output=True, text=True)
    check(batch.returncode == 0, f"addresses: {batch.stderr}")
    return own + extra


class Lines:
    """The JSON lines of a helper, read on a thread of their own so the
    helper never blocks on its output; the last one is kept."""

    def __init__(self, proc):
        self.proc = proc
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                got = json.loads(line)
            except ValueError:
                continue
            with self.cond:
                self.lines.append(got)
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)
            self.cond.notify_all()

    def wait(self, pred, timeout):
        """The first line from now on (or the last one seen) that `pred`
        accepts; None after `timeout` or when the helper ended."""
        until = time.monotonic() + timeout
        with self.cond:
            seen = max(0, len(self.lines) - 1)
            while True:
                for got in self.lines[seen:]:
                    if got is None:
                        return None
                    if pred(got):
                        return got
                seen = len(self.lines)
                left = until - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def last(self):
        with self.cond:
            real = [x for x in self.lines if x is not None]
            return real[-1] if real else None


class Flood:
    """Flooders in namespace B; each ends by itself after FLOOD_SECONDS."""

    def __init__(self, net, argvs):
        self.procs = [net.popen(net.b, argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                text=True) for argv in argvs]
        self.out = [Lines(p) for p in self.procs]
        self.started = time.monotonic()

    def opened(self, key="opened"):
        return sum((o.last() or {}).get(key, 0) for o in self.out)

    def get_going(self, target, seconds=20, key="opened"):
        """Waits until the flooders made TARGET connections (or upgrades, or
        whatever KEY counts), or SECONDS passed with at least some made."""
        until = time.monotonic() + seconds
        while self.opened(key) < target and time.monotonic() < until:
            for p in self.procs:
                check(p.poll() is None, "a flooder ended early")
            time.sleep(0.2)
        check(self.opened() > 0, "the flood did not get going")
        print(f"flood: {self.opened()} made in {time.monotonic() - self.started:.1f} s"
              + (f", {self.opened(key)} {key}" if key != "opened" else ""), flush=True)

    def stop(self):
        made, refused = self.opened(), self.opened("refused")
        seconds = time.monotonic() - self.started
        stopping = time.monotonic()
        for p in self.procs:
            if p.stdin:
                p.stdin.close()
        for p in self.procs:
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(10)
        print(f"flood: {made} made in {seconds:.1f} s ({made / max(seconds, 0.1):.0f} a second)"
              + (f", {refused} refused" if refused else "")
              + f"; ended {time.monotonic() - stopping:.1f} s after being told", flush=True)


class Tablet:
    """The paired tablet: its sockets through hello_flood.py, its HTTP
    requests through curl, all from its own address."""

    def __init__(self, net, creds):
        self.net = net
        self.host = f"{net.a_addr}:{PORT}"
        self.hello = json.dumps({"type": "hello", "device_id": creds["device_id"],
                                 "key": creds["key"]})
        self.proc = net.popen(net.b, [PY, TABLET, "tablet", net.a_addr, str(PORT), self.host],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def socket(self, path, close=True, delay=HELLO_DELAY_MS, timeout=TRY_SECONDS, hello=None,
               source=None):
        """One socket of PATH with HELLO (the tablet's own when None), from
        SOURCE (the tablet's own address when None)."""
        cmd = {"path": path, "hello": hello or self.hello, "delay": delay, "timeout": timeout,
               "close": close}
        if source:
            cmd["source"] = source
        return self._ask(cmd)

    def held_open(self):
        """How many of the sockets the tablet keeps are still open."""
        return self._ask({"held": True})["open"]

    def _ask(self, cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        check(line, "the tablet's socket helper ended")
        return json.loads(line)

    def curl(self, paths, parallel=1, seconds=TRY_SECONDS, source=None, extra=()):
        """Fetches PATHS (over PARALLEL connections at once, from SOURCE
        when given, with EXTRA curl arguments): one (http code, seconds, curl
        exit code, path) per path."""
        cmd = ["curl", "-s", "--max-time", str(seconds), "-H", "Host: " + self.host,
               "-w", "%{http_code} %{time_total} %{exitcode} %{url_effective}\\n"]
        if source:
            cmd += ["--interface", source]
        cmd += list(extra)
        if parallel > 1:
            cmd += ["--parallel", "--parallel-immediate", "--parallel-max", str(parallel)]
        for p in paths:
            cmd += ["-o", "/dev/null", f"http://{self.net.a_addr}:{PORT}{p}"]
        started = time.monotonic()
        run = self.net.run(self.net.b, cmd, capture_output=True, text=True,
                           timeout=seconds + 30)
        out = []
        for line in run.stdout.splitlines():
            code, spent, exit_code, url = line.split(" ", 3)
            out.append((int(code), float(spent), int(exit_code), url.split(str(PORT), 1)[1]))
        if not out:
            out = [(0, time.monotonic() - started, run.returncode, p) for p in paths]
        return out

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(30)


def welcomed(got, path):
    if got.get("status") != 101 or not got.get("first"):
        return False
    first = json.loads(got["first"])
    return first.get("type") == "welcome" if path == "/ws" else "mirror" in first


def socket_tries(tablet, path, what, delay=HELLO_DELAY_MS):
    """TRIES sockets of the tablet's, each with its hello DELAY ms after the
    upgrade: how many were welcomed; every try is printed when too few
    were."""
    tries = [tablet.socket(path, delay=delay) for _ in range(TRIES)]
    good = [welcomed(t, path) for t in tries]
    times = sorted(round(t["ms"]) for t, ok in zip(tries, good) if ok)
    print(f"{what}: {path} with the hello after {delay} ms welcomed {sum(good)} of {TRIES} "
          f"(ms {times})", flush=True)
    if sum(good) < NEEDED:
        for t, ok in zip(tries, good):
            if not ok:
                print(f"  not welcomed: {json.dumps(t)}", flush=True)
    return sum(good)


def hello_tries(tablet, what):
    tries = [tablet.curl(["/lan/hello"])[0] for _ in range(TRIES)]
    good = sum(code == 200 for code, _, _, _ in tries)
    print(f"{what}: GET /lan/hello answered {good} of {TRIES}; (code, s, curl exit): "
          f"{[(c, s, e) for c, s, e, _ in tries]}", flush=True)
    return good


class LocalPanel:
    """The PC's own panel socket in namespace A, counting messages per second."""

    def __init__(self, net, svc):
        self.proc = net.popen(net.a, [PY, FLOOD, "panel", str(svc.port), svc.token,
                                      str(FLOOD_SECONDS * 4)],
                              stdout=subprocess.PIPE, text=True)
        self.out = Lines(self.proc)

    def mark(self):
        return len(self.out.lines)

    def seconds_since(self, mark):
        with self.out.cond:
            return [x["n"] for x in self.out.lines[mark:] if x is not None]

    def baseline(self):
        """Messages a second on a quiet link, over a few seconds."""
        check(self.out.wait(lambda x: True, 30), "the PC's panel did not start")
        start = self.mark()
        until = time.monotonic() + 30
        while len(self.seconds_since(start)) < 4 and time.monotonic() < until:
            time.sleep(0.2)
        counts = self.seconds_since(start)
        check(len(counts) >= 4 and sum(counts) > 0, f"the PC's panel is quiet: {counts}")
        return sum(counts) / len(counts)

    def span(self, mark, seconds=5):
        """Waits until the panel has reported SECONDS seconds since MARK (the
        flood runs on meanwhile); the mark of that end. MARK is taken as the
        flood starts: its onset holds the PC's panels up as much as the rest."""
        until = time.monotonic() + seconds + 10
        while len(self.seconds_since(mark)) < seconds and time.monotonic() < until:
            time.sleep(0.2)
        return self.mark()

    def kept_rate(self, rate, mark, end, what, share=0.5):
        """The panel's messages from MARK to END came at SHARE of its quiet
        rate or better, with no silent stretch of 3 s."""
        with self.out.cond:
            counts = [x["n"] for x in self.out.lines[mark:end] if x is not None]
        if not counts:
            return f"{what}: the PC's panel said nothing"
        print(f"{what}: the PC's panel had {sum(counts) / len(counts):.1f} messages a second "
              f"(quiet: {rate:.1f}) over {len(counts)} s", flush=True)
        silent = max((len(run) for run in re.findall(r"0+", "".join(
            "0" if n == 0 else "1" for n in counts))), default=0)
        if sum(counts) / len(counts) < rate * share or silent >= 3:
            return f"{what}: the PC's panel fell behind: {counts} (quiet {rate:.1f} a second)"
        return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class Scene:
    """The service at 1,024 descriptors, the paired tablet holding its
    welcomed panel socket, and the PC's panel: what every scenario starts
    from."""

    def __init__(self, net, binary):
        self.net = net
        self.svc = Service(net, binary, descriptors=DESCRIPTORS)
        self.svc.start()
        self.creds = pair_by_claim(net, self.svc)
        self.tablet = Tablet(net, self.creds)
        # Proven first: its panel stays open through every flood.
        held = self.tablet.socket("/ws", close=False, delay=0, timeout=20)
        check(welcomed(held, "/ws"), f"the tablet's own panel: {held}")
        self.panel = LocalPanel(net, self.svc)
        self.rate = self.panel.baseline()
        self.failures = []

    def expect(self, got, what):
        if got < NEEDED:
            self.failures.append(f"{what}: {got} of {TRIES}")

    def close(self):
        self.panel.stop()
        self.svc.stop()

    def verdict(self):
        code, info = self.svc.control("GET", "/lan/info")
        check(code == 200, f"lan/info after the floods: {code}")
        if self.failures:
            fail("; ".join(self.failures))


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def scenario_badframe(net, scene):
    sources = add_addresses(net, 3)
    mark = scene.panel.mark()
    flood = Flood(net, [[PY, FLOOD, "badframe", net.a_addr, str(PORT), scene.tablet.host,
                         json.dumps(sources), "30", str(FLOOD_SECONDS)]])
    try:
        flood.get_going(90, seconds=5)
        for path in ("/ws", "/mirror/pfd"):
            for delay in HELLO_DELAYS_MS:
                scene.expect(socket_tries(scene.tablet, path, "bad first frames", delay),
                             f"bad first frames, {path} with the hello after {delay} ms welcomed")
        end = scene.panel.span(mark)
    finally:
        flood.stop()
    panel = scene.panel.kept_rate(scene.rate, mark, end, "bad first frames")
    if panel:
        scene.failures.append(panel)


def scenario_churn(net, scene):
    sources = add_addresses(net, 40)
    mark = scene.panel.mark()
    flood = Flood(net, [[PY, FLOOD, "churn", net.a_addr, str(PORT), scene.tablet.host,
                         json.dumps(part), "2", str(FLOOD_SECONDS)]
                        for part in (sources[:20], sources[20:])])
    try:
        flood.get_going(2000, seconds=5)
        for delay in HELLO_DELAYS_MS:
            scene.expect(socket_tries(scene.tablet, "/ws", "churn", delay),
                         f"churn, /ws with the hello after {delay} ms welcomed")
        end = scene.panel.span(mark)
    finally:
        flood.stop()
    panel = scene.panel.kept_rate(scene.rate, mark, end, "churn")
    if panel:
        scene.failures.append(panel)


def scenario_unread(net, scene):
    sources = add_addresses(net, 12)
    mark = scene.panel.mark()
    flood = Flood(net, [[PY, FLOOD, "unread", net.a_addr, str(PORT), scene.tablet.host,
                         json.dumps(sources), "32", str(FLOOD_SECONDS)]])
    try:
        # All made, and the server's replies to nearly all of them waiting
        # on their peer.
        flood.get_going(12 * 32, seconds=20)
        flood.get_going(12 * 30, seconds=20, key="stuck")
        scene.expect(hello_tries(scene.tablet, "non-reading peers"),
                     "non-reading peers, GET /lan/hello answered")
        scene.expect(socket_tries(scene.tablet, "/ws", "non-reading peers"),
                     "non-reading peers, /ws welcomed")
        end = scene.panel.span(mark)
    finally:
        flood.stop()
    panel = scene.panel.kept_rate(scene.rate, mark, end, "non-reading peers")
    if panel:
        scene.failures.append(panel)


# The tablet's browser keeps its page's connections for the next load: six
# keep-alive connections each fetch PATH, wait PAUSE seconds, and fetch it
# again on the same connection. Prints [first status, second status] per
# connection (0: no answer, the connection was refused or closed).
KEEP_ALIVE = r"""
import json, socket, sys, time
addr, port, host, path, pause = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], float(sys.argv[5])
request = f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()

def answer(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return 0
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    length = next((int(l.split(":", 1)[1]) for l in lines
                   if l.lower().startswith("content-length:")), 0)
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            return 0
        body += chunk
    return int(lines[0].split()[1])

conns, got = [], []
for _ in range(6):
    try:
        conns.append(socket.create_connection((addr, port), timeout=5))
    except OSError:
        conns.append(None)
for when in range(2):
    for i, s in enumerate(conns):
        code = 0
        if s is not None:
            try:
                s.sendall(request)
                code = answer(s)
            except OSError:
                pass
        if when == 0:
            got.append([code])
        else:
            got[i].append(code)
    time.sleep(pause * (when == 0))
print(json.dumps(got))
"""


def keep_alive(tablet, path, pause=2):
    """The tablet's six keep-alive connections, reused after PAUSE seconds
    of the flood: how many answered both times."""
    run = tablet.net.run(tablet.net.b, [PY, "-c", KEEP_ALIVE, tablet.net.a_addr, str(PORT),
                                        tablet.host, path, str(pause)],
                         capture_output=True, text=True, timeout=60)
    got = json.loads(run.stdout or "[]")
    return sum(codes == [200, 200] for codes in got), got


def page_files(tablet):
    """The panel page and what it loads from its own server."""
    (code, _, _, _), = tablet.curl(["/panel.html"], seconds=20)
    check(code == 200, f"panel page: {code}")
    run = tablet.net.run(tablet.net.b, ["curl", "-s", "--max-time", "20", "-H",
                                        "Host: " + tablet.host,
                                        f"http://{tablet.net.a_addr}:{PORT}/panel.html"],
                         capture_output=True, text=True)
    refs = re.findall(r'(?:src|href)="(/[^"]*)"', run.stdout)
    files = ["/panel.html"] + sorted({r for r in refs if not r.endswith(".html")})
    check(len(files) >= 6, f"the page loads too little to fill 6 connections: {files}")
    return files


def scenario_pageload(net, scene):
    files = page_files(scene.tablet)
    total = PLACES
    sources = add_addresses(net, total)
    every_round = os.environ.get("PROVEN_ALL_ROUNDS") == "1"
    for each in (1, 2, 3, 5, 6):
        count = -(-total // each)
        # Each holds its connections idle after one request, reopening at
        # once what the server closes.
        parts = [sources[:count][i::2] for i in range(2)]
        mark = scene.panel.mark()
        flood = Flood(net, [[PY, CONN_FLOOD, "flood", net.a_addr, str(PORT), json.dumps(part),
                             str(each), "600", str(FLOOD_SECONDS)] for part in parts])
        what = f"{count} addresses x {each} idle"
        try:
            flood.get_going(count * each, seconds=20)
            loads = []
            for _ in range(TRIES):
                got = scene.tablet.curl(files, parallel=6, seconds=PAGE_SECONDS)
                loads.append(got)
            full = sum(all(code == 200 for code, _, _, _ in got) and len(got) == len(files)
                       for got in loads)
            slowest = sorted(round(max(s for _, s, _, _ in got), 2) for got in loads)
            print(f"{what}: {full} of {TRIES} full page loads (slowest file per load, s: "
                  f"{slowest})", flush=True)
            if full < NEEDED:
                print("  not loaded (path http code/curl exit after s):", flush=True)
                for got in loads:
                    bad = [f"{path} {code}/{exit_code} {spent:.3f}"
                           for code, spent, exit_code, path in got if code != 200]
                    if bad or len(got) != len(files):
                        print(f"    {len(got) - len(bad)} of {len(files)} loaded; "
                              + ", ".join(bad), flush=True)
            scene.expect(full, f"{what}, full page loads")
            kept, codes = keep_alive(scene.tablet, files[0])
            print(f"{what}: {kept} of 6 keep-alive connections answered again after 2 s idle "
                  f"(first, second status: {codes})", flush=True)
            if kept < 6:
                scene.failures.append(f"{what}: {kept} of 6 keep-alive connections kept")
            # The tablet's panel is still there: a new one is welcomed too.
            scene.expect(socket_tries(scene.tablet, "/ws", what), f"{what}, /ws welcomed")
            end = scene.panel.span(mark)
        finally:
            flood.stop()
        panel = scene.panel.kept_rate(scene.rate, mark, end, what)
        if panel:
            scene.failures.append(panel)
        if scene.failures and not every_round:
            break


# What a tablet may take to get its page, its claim and its panel.
GOAL_SECONDS = 10


def claim(tablet, secret, source, seconds):
    """POST /lan/pair/claim from SOURCE: (http code, body, curl exit code);
    code 0 when no answer came, and the exit code says why (52: the server
    closed the connection before any answer)."""
    run = tablet.net.run(tablet.net.b, [
        "curl", "-s", "--max-time", str(max(seconds, 0.1)), "--interface", source,
        "-H", "Host: " + tablet.host, "-H", "Content-Type: application/json",
        "-d", json.dumps({"secret": secret, "name": "New tablet"}),
        "-w", "\n%{http_code} %{exitcode}", f"http://{tablet.net.a_addr}:{PORT}/lan/pair/claim"],
        capture_output=True, text=True, timeout=seconds + 30)
    body, _, last = run.stdout.rpartition("\n")
    code, _, exit_code = last.partition(" ")
    return ((int(code) if code.isdigit() else 0), body,
            int(exit_code) if exit_code.isdigit() else run.returncode)


class Goal:
    """One try of a tablet against the clock: each step gets what is left of
    GOAL_SECONDS, and what it met is kept for the printout."""

    def __init__(self):
        self.start = time.monotonic()
        self.met = []

    def left(self):
        return GOAL_SECONDS - (time.monotonic() - self.start)

    def page(self, tablet, files, source):
        """The page over 6 parallel connections, each answered in full; one
        reload allowed."""
        for _ in range(2):
            if self.left() <= 0:
                break
            got = tablet.curl(files, parallel=6, seconds=max(0.5, self.left()), source=source)
            full = len(got) == len(files) and all(c == 200 and e == 0 for c, _, e, _ in got)
            self.met.append("page " + ("full" if full else "missing " + ", ".join(
                f"{p} {c}/{e}" for c, _, e, p in got if c != 200 or e != 0)))
            if full:
                return True
        return False

    def panel(self, tablet, source, hello=None):
        """The tablet's /ws welcomed, retried as the page retries it."""
        while self.left() > 0:
            got = tablet.socket("/ws", hello=hello, source=source,
                                timeout=max(0.5, min(TRY_SECONDS, self.left())))
            if welcomed(got, "/ws"):
                self.met.append("/ws welcomed")
                return True
            self.met.append(f"/ws {got.get('status')} {got.get('closed', got.get('error', ''))}")
            time.sleep(0.5)
        return False

    def done(self, ok):
        """Whether the try got everything within the goal's time."""
        spent = time.monotonic() - self.start
        return ok and spent <= GOAL_SECONDS, round(spent, 2)


# What a first pairing that met nothing on its way did.
CLEAN_PAIRING = ["page full", "claim 200/0", "/ws welcomed"]


def first_pairings(scene, files, fresh, what):
    """A new tablet pairs from a fresh address each try: its page, its
    claim of the PC's QR code and its /ws, all within GOAL_SECONDS. The device
    is forgotten after, so the registry never fills."""
    good, times, bad, retried = 0, [], [], []
    for _ in range(TRIES):
        source = next(fresh)
        code, made = scene.svc.control("POST", "/lan/pair/new")
        check(code == 200, f"pair/new: {code} {made}")
        secret = json.loads(made)["secret"]
        goal = Goal()
        ok = goal.page(scene.tablet, files, source)
        creds = None
        for _ in range(2):
            if not ok or goal.left() <= 0:
                break
            code, body, exit_code = claim(scene.tablet, secret, source, goal.left())
            goal.met.append(f"claim {code}/{exit_code}")
            if code == 200:
                creds = json.loads(body)
                break
        ok = ok and creds is not None
        if ok:
            hello = json.dumps({"type": "hello", "device_id": creds["device_id"],
                                "key": creds["key"]})
            ok = goal.panel(scene.tablet, source, hello)
        ok, spent = goal.done(ok)
        good += ok
        times.append(spent)
        if not ok:
            bad.append(goal.met)
        elif goal.met != CLEAN_PAIRING:
            retried.append(goal.met)
        if creds:
            code, _ = scene.svc.control("POST", f"/lan/devices/{creds['device_id']}/forget")
            check(code == 200, f"forget: {code}")
    print(f"{what}: a first pairing got everything within {GOAL_SECONDS} s {good} of {TRIES} "
          f"(s: {times})", flush=True)
    # A step's "0/52" (http code 0, curl's exit 52): the server closed that
    # connection before any answer.
    for met in bad:
        print(f"  not in time: {met}", flush=True)
    for met in retried:
        print(f"  in time after a retry: {met}", flush=True)
    return good


def paired_on_fresh(scene, files, fresh, what):
    """The paired tablet on an address it has not proven from: its page and
    its /ws within GOAL_SECONDS."""
    good, times, bad = 0, [], []
    for _ in range(TRIES):
        source = next(fresh)
        goal = Goal()
        ok = goal.page(scene.tablet, files, source) and goal.panel(scene.tablet, source)
        ok, spent = goal.done(ok)
        good += ok
        times.append(spent)
        if not ok:
            bad.append(goal.met)
    print(f"{what}: the paired tablet on a fresh address got its page and /ws within "
          f"{GOAL_SECONDS} s {good} of {TRIES} (s: {times})", flush=True)
    for met in bad:
        print(f"  not in time: {met}", flush=True)
    return good


def scenario_spread(net, scene):
    files = page_files(scene.tablet)
    total = PLACES
    fresh_count = 2 * 2 * TRIES
    sources = add_addresses(net, total + fresh_count)
    fresh = iter(sources[total:])
    every_round = os.environ.get("PROVEN_ALL_ROUNDS") == "1"
    for count, each in ((96, 4), (384, 1)):
        # Idle from their connect on: they never send a byte, and each is
        # opened again at once when the server ends it.
        parts = [sources[:count][i::2] for i in range(2)]
        mark = scene.panel.mark()
        flood = Flood(net, [[PY, CONN_FLOOD, "flood", net.a_addr, str(PORT), json.dumps(part),
                             str(each), "0", str(FLOOD_SECONDS)] for part in parts])
        what = f"{count} addresses x {each} idle"
        try:
            flood.get_going(count * each, seconds=20)
            scene.expect(first_pairings(scene, files, fresh, what), f"{what}, first pairings")
            scene.expect(paired_on_fresh(scene, files, fresh, what),
                         f"{what}, the paired tablet on a fresh address")
            loads = [scene.tablet.curl(files, parallel=6, seconds=PAGE_SECONDS)
                     for _ in range(TRIES)]
            full = sum(len(got) == len(files) and all(c == 200 and e == 0 for c, _, e, _ in got)
                       for got in loads)
            print(f"{what}: the proven tablet's page loads complete {full} of {TRIES}", flush=True)
            scene.expect(full, f"{what}, the proven tablet's page loads")
            held = scene.tablet.held_open()
            print(f"{what}: the proven tablet's panel {'runs on' if held else 'was cut'}",
                  flush=True)
            if not held:
                scene.failures.append(f"{what}: the proven tablet's panel was cut")
            end = scene.panel.span(mark)
        finally:
            flood.stop()
        panel = scene.panel.kept_rate(scene.rate, mark, end, what, share=0.9)
        if panel:
            scene.failures.append(panel)
        if scene.failures and not every_round:
            break


# Idle connections, one from each source address, that say when the server
# ended each: a line {"ready": n} once made, then for each line read, the
# seconds each lasted so far (null: still open).
PROBE = r"""
import asyncio, json, sys, time
addr, port, sources = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3])

async def main():
    start = time.monotonic()
    lasted = [None] * len(sources)
    async def made(source):
        return await asyncio.open_connection(addr, port, local_addr=(source, 0))
    async def hold(i, reader):
        try:
            await reader.read()
        except OSError:
            pass
        lasted[i] = round(time.monotonic() - start, 2)
    conns = [await made(s) for s in sources]
    tasks = [asyncio.ensure_future(hold(i, r)) for i, (r, _) in enumerate(conns)]
    print(json.dumps({"ready": len(tasks)}), flush=True)
    loop = asyncio.get_running_loop()
    while await loop.run_in_executor(None, sys.stdin.readline):
        print(json.dumps(lasted), flush=True)

asyncio.run(main())
"""


def scenario_stolen(net, scene):
    replayed = 32
    total = PLACES
    sources = add_addresses(net, replayed + total)
    thieves, others = sources[:replayed], sources[replayed:]
    # The tablet's key, read off the Wi-Fi, proves each of 32 addresses in
    # turn.
    for source in thieves:
        (code, _, _, _), = scene.tablet.curl(
            ["/navdata/near?lat=47&lon=8"], source=source,
            extra=["-H", "x-vantrel-device: " + scene.creds["device_id"],
                   "-H", "x-vantrel-key: " + scene.creds["key"]])
        check(code not in (0, 401), f"the replayed key from {source}: {code}")
    # Which of them go first: one idle connection from each, then a flood of
    # idle connections from addresses that proved nothing, past what the
    # table holds. Those of addresses that proved nothing make room first;
    # those that go first are never closed for them.
    probe = net.popen(net.b, [PY, "-c", PROBE, net.a_addr, str(PORT), json.dumps(thieves)],
                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        check(json.loads(probe.stdout.readline() or "{}").get("ready") == replayed,
              "the probe's connections")
        flood = Flood(net, [[PY, CONN_FLOOD, "flood", net.a_addr, str(PORT),
                             json.dumps(part), "1", "0", str(FLOOD_SECONDS)]
                            for part in (others[0::2], others[1::2])])
        try:
            flood.get_going(total + 2 * replayed, seconds=8)
            probe.stdin.write("report\n")
            probe.stdin.flush()
            lasted = json.loads(probe.stdout.readline())
        finally:
            flood.stop()
    finally:
        probe.kill()
        probe.wait()
    # Connections idle past the server's 10 s header limit end anyway: only
    # those that ended before it made room.
    kept = sum(1 for t in lasted if t is None or t >= 9.5)
    print(f"stolen key: {kept} of {replayed} replayed addresses go first (connections lasted, s: "
          f"{lasted})", flush=True)
    if kept > 4:
        scene.failures.append(f"stolen key: {kept} of {replayed} replayed addresses go first")
    # A churn of silent upgrades from all 32, two each: what the hello phase
    # holds in all.
    mark = scene.panel.mark()
    flood = Flood(net, [[PY, FLOOD, "churn", net.a_addr, str(PORT), scene.tablet.host,
                         json.dumps(part), "2", str(FLOOD_SECONDS)]
                        for part in (thieves[:16], thieves[16:])])
    try:
        flood.get_going(2 * 2 * replayed, seconds=5)
        for delay in HELLO_DELAYS_MS:
            scene.expect(socket_tries(scene.tablet, "/ws", "stolen key", delay),
                         f"stolen key, /ws with the hello after {delay} ms welcomed")
        end = scene.panel.span(mark)
    finally:
        flood.stop()
    panel = scene.panel.kept_rate(scene.rate, mark, end, "stolen key")
    if panel:
        scene.failures.append(panel)


SCENARIOS = {
    # name: (function, cores, MiB)
    "badframe": (scenario_badframe, 2, 512),
    "churn": (scenario_churn, 2, 512),
    "unread": (scenario_unread, 2, 512),
    "pageload": (scenario_pageload, 2, 768),
    "spread": (scenario_spread, 2, 768),
    "stolen": (scenario_stolen, 2, 768),
}


def main():
    require_root()
    name, binary = sys.argv[1], sys.argv[2]
    if name not in SCENARIOS:
        fail("unknown scenario " + name)
    run, cores, memory = SCENARIOS[name]
    run_scene(run, cores, memory, "pv" + name[:4], binary)


def run_scene(run, cores, memory, tag, binary):
    """Runs one scenario in a pair of namespaces made for it, then its verdict."""
    require_machine(cores, memory)
    print(f"load at the start: {load()}", flush=True)
    with NetnsPair(tag) as net:
        scene = Scene(net, binary)
        try:
            run(net, scene)
            print(f"load at the end: {load()}", flush=True)
            scene.verdict()
        finally:
            scene.tablet.close()
            scene.close()
    print("ok")


if __name__ == "__main__":
    main()
