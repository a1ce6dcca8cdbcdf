"""The LAN server of the real binary, between two network namespaces.

vantrel-core runs in namespace A (the PC) with --sims demo and a lan.json
that has enabled true; the tablet side (curl, python3-websockets, dig) runs
in namespace B. The control API is reached inside A on 127.0.0.1 with the
token from endpoint.json. Nothing leaves the veth pair.

    lan_netns_test.py SCENARIO BINARY
"""

import json
import os
import socket
import stat
import subprocess
import sys
import tempfile
import time

from netns import NetnsPair, require_root

HOST_ID = "0a9f"
PORT = 47810
HOLD = r"""
import socket, sys
held = []
for p in map(int, sys.argv[1:]):
    s = socket.socket()
    s.bind(("0.0.0.0", p))
    s.listen(1)
    held.append(s)
print("held", flush=True)
sys.stdin.readline()
"""
HOLD_UDP = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 5353))
print("held", flush=True)
sys.stdin.readline()
"""
SOCKET = r"""
import asyncio, json, sys, websockets
async def main(url, host, hello):
    async with websockets.connect(url, ping_interval=None, max_size=None, open_timeout=20) as ws:
        await ws.send(hello)
        for _ in range(2):
            print(json.dumps({"message": await asyncio.wait_for(ws.recv(), 20)}), flush=True)
        await ws.send(json.dumps({"type": "set", "id": "autopilot/heading", "value": 90, "ref": 7}))
        try:
            while True:
                text = await asyncio.wait_for(ws.recv(), 60)
                print(json.dumps({"message": text}), flush=True)
        except websockets.ConnectionClosed:
            print(json.dumps({"closed": ws.close_code}), flush=True)
asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3]))
"""

# Sockets that never send a hello: each (path, source) pair is held open and
# opened again as soon as the server closes it, as a hostile device would.
SILENT = r"""
import asyncio, json, sys, websockets
async def hold(url, source):
    while True:
        try:
            ws = await websockets.connect(url, ping_interval=None, open_timeout=20,
                                          local_addr=(source, 0))
        except Exception as e:
            print(json.dumps({"refused": source, "why": str(e)}), flush=True)
            await asyncio.sleep(0.2)
            continue
        print(json.dumps({"open": source}), flush=True)
        await ws.wait_closed()
async def main(base, pairs):
    await asyncio.gather(*(hold(base + path, source) for path, source in pairs))
asyncio.run(main(sys.argv[1], json.loads(sys.argv[2])))
"""
# A tablet that opens one socket per line of standard input,
# {"path", "source"?, "hello"?}, keeps them all, and answers each line with
# {"status": code, "first": the first message after its hello, or null}.
TABLET = r"""
import asyncio, json, sys, websockets
async def drain(ws):
    # A page reads what it is sent; a socket nobody reads stops answering
    # pings once its queue fills, and is rightly cut.
    try:
        async for _ in ws:
            pass
    except websockets.WebSocketException:
        pass
async def main(base):
    held = []
    reading = set()
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return
        cmd = json.loads(line)
        extra = {"local_addr": (cmd["source"], 0)} if cmd.get("source") else {}
        try:
            ws = await websockets.connect(base + cmd["path"], ping_interval=None, max_size=None,
                                          open_timeout=20, **extra)
        except websockets.InvalidStatusCode as e:
            print(json.dumps({"status": e.status_code, "first": None}), flush=True)
            continue
        held.append(ws)
        first = None
        if cmd.get("hello"):
            await ws.send(cmd["hello"])
            first = await asyncio.wait_for(ws.recv(), 20)
        reading.add(asyncio.ensure_future(drain(ws)))
        print(json.dumps({"status": 101, "first": first}), flush=True)
asyncio.run(main(sys.argv[1]))
"""


def fail(msg):
    print("FAIL:", msg, flush=True)
    sys.exit(1)


def check(cond, msg):
    if not cond:
        fail(msg)


def wait_for(pred, what, timeout=60):
    until = time.monotonic() + timeout
    while time.monotonic() < until:
        value = pred()
        if value:
            return value
        time.sleep(0.1)
    fail("timed out waiting for " + what)


class Service:
    """The binary in namespace A with its own data folder."""

    def __init__(self, net, binary, enabled=True, descriptors=None):
        self.net = net
        # A soft and hard descriptor limit for the service (it raises its
        # soft limit to the hard one itself); None: the test's own.
        self.descriptors = descriptors
        self.dir = tempfile.mkdtemp(prefix="vantrel-lan-")
        with open(os.path.join(self.dir, "lan.json"), "w") as f:
            f.write(json.dumps({"enabled": enabled, "host_id": HOST_ID, "port": PORT,
                                "version": 1}, separators=(",", ":"), sort_keys=True))
        self.binary = binary
        self.proc = None

    def start(self):
        env = {k: v for k, v in os.environ.items() if k not in ("COMPUTERNAME", "HOSTNAME")}
        limit = ([] if self.descriptors is None else
                 ["prlimit", f"--nofile={self.descriptors}:{self.descriptors}"])
        self.proc = self.net.popen(self.net.a, limit + [self.binary, "--sims", "demo",
                                                        "--data-dir", self.dir],
                                   stdout=subprocess.PIPE,
                                   stdin=subprocess.DEVNULL, env=env, text=True)
        line = self.proc.stdout.readline()
        check(line.startswith("VANTREL_READY "), "no ready line: " + repr(line))
        ready = json.loads(line.split(" ", 1)[1])
        self.port, self.token = ready["port"], ready["token"]

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.control("POST", "/shutdown")
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def control(self, method, path, body=None):
        args = ["curl", "-s", "--max-time", "20", "-X", method, "-w", "\n%{http_code}",
                "-H", "x-vantrel-token: " + self.token]
        if body is not None:
            args += ["-H", "Content-Type: application/json", "-d", body]
        out = self.net.run(self.net.a, args + [f"http://127.0.0.1:{self.port}{path}"],
                           capture_output=True, text=True).stdout
        text, _, code = out.rpartition("\n")
        return int(code or 0), text

    def log_text(self):
        out = ""
        logs = os.path.join(self.dir, "logs")
        for name in sorted(os.listdir(logs)) if os.path.isdir(logs) else []:
            with open(os.path.join(logs, name), errors="replace") as f:
                out += f.read()
        return out

    def lan_json(self):
        with open(os.path.join(self.dir, "lan.json")) as f:
            return json.load(f)


def tablet(net, path, host=None, args=(), port=PORT, interface=None):
    """curl from namespace B: (status, body); status 0 when no HTTP answer."""
    cmd = ["curl", "-s", "--max-time", "20", "-w", "\n%{http_code}"]
    cmd += ["-H", "Host: " + (host or f"{net.a_addr}:{port}")]
    if interface:
        cmd += ["--interface", interface]
    cmd += list(args) + [f"http://{net.a_addr}:{port}{path}"]
    out = net.run(net.b, cmd, capture_output=True, text=True).stdout
    text, _, code = out.rpartition("\n")
    return int(code or 0), text


def pair_by_claim(net, svc):
    code, made = svc.control("POST", "/lan/pair/new")
    check(code == 200, f"pair/new: {code} {made}")
    secret = json.loads(made)["secret"]
    code, body = tablet(net, "/lan/pair/claim",
                        args=["-d", json.dumps({"secret": secret, "name": "Kitchen"})])
    check(code == 200, f"claim: {code} {body}")
    return json.loads(body)


def proof(creds):
    return ["-H", "x-vantrel-device: " + creds["device_id"], "-H", "x-vantrel-key: " + creds["key"]]


def system_name():
    """The hello's host when the environment names no computer: the system's
    host name, lower-cased, unless it is a placeholder."""
    name = socket.gethostname().strip().lower()
    if not name or name in ("localhost", "(none)") or name.startswith("localhost."):
        return "vantrel-" + HOST_ID
    return name


def scenario_guard(net, svc):
    code, body = tablet(net, "/lan/hello")
    check(code == 200 and json.loads(body)["host"] == system_name(), f"hello: {code} {body}")
    code, body = tablet(net, "/lan/hello", host=f"localhost:{PORT}")
    check(code == 403 and body == "forbidden", f"localhost Host: {code} {body}")
    # A peer outside the home network: cut off before any HTTP byte.
    net.ip(net.b, "addr", "add", "100.64.1.2/32", "dev", net.veth_b)
    net.ip(net.a, "route", "add", "100.64.1.2/32", "dev", net.veth_a)
    code, body = tablet(net, "/lan/hello", interface="100.64.1.2")
    check(code == 0 and body == "", f"outside peer got an answer: {code} {body}")
    code, body = tablet(net, "/lan/hello")
    check(code == 200, "the listener serves on after a refusal")


def scenario_pairing(net, svc):
    creds = pair_by_claim(net, svc)
    # By request, approved on the PC.
    code, body = tablet(net, "/lan/pair/request", args=["-d", json.dumps({"name": "Hall"})])
    check(code == 200, f"request: {code} {body}")
    req = json.loads(body)["req"]
    code, body = svc.control("POST", "/lan/pair/approve/" + req)
    check(code == 200, f"approve: {code} {body}")
    code, body = tablet(net, "/lan/pair/status/" + req)
    second = json.loads(body)
    check(code == 200 and second.get("status") == "approved", f"status: {code} {body}")
    for c in (creds, second):
        code, body = tablet(net, "/navdata/near?lat=47&lon=8", args=proof(c))
        check(code != 401, f"near with credentials: {code} {body}")
        code, body = tablet(net, "/log/web", args=proof(c) + ["-d", json.dumps(
            {"message": "boom", "where": "app.js", "page": "/panel"})])
        check(code == 200, f"log/web with credentials: {code} {body}")
    wrong = dict(creds, key="0" * 64)
    code, body = tablet(net, "/navdata/near?lat=47&lon=8", args=proof(wrong))
    check(code == 401 and body == "", f"near with a wrong key: {code} {body}")
    code, body = tablet(net, "/log/web", args=proof(wrong) + ["-d", "{}"])
    check(code == 401, f"log/web with a wrong key: {code}")


def scenario_socket(net, svc):
    creds = pair_by_claim(net, svc)
    hello = json.dumps({"type": "hello", "device_id": creds["device_id"], "key": creds["key"]})
    client = net.popen(net.b, ["/usr/bin/python3", "-c", SOCKET, f"ws://{net.a_addr}:{PORT}/ws",
                               "", hello], stdout=subprocess.PIPE, text=True)
    lines = []

    def next_event():
        line = client.stdout.readline()
        check(line, "the tablet's socket ended early")
        event = json.loads(line)
        lines.append(event)
        return event

    first = json.loads(next_event()["message"])
    check(first.get("type") == "welcome", f"first message: {first}")
    second = json.loads(next_event()["message"])
    check(second.get("type") in ("status", "values"), f"second message: {second}")
    while True:
        event = next_event()
        check("message" in event, f"closed before the result: {event}")
        msg = json.loads(event["message"])
        if msg.get("type") == "command_result":
            check(msg.get("ref") == 7, f"result: {msg}")
            break
    code, sends = svc.control("GET", "/sends")
    check(code == 200 and '"client":"socket ' in sends, f"journal: {sends}")
    code, info = svc.control("GET", "/lan/info")
    info = json.loads(info)
    # The namespace's one link is a veth, which the ranking sees as virtual:
    # that outweighs the connected device in the status word.
    check(info["running_sockets"] == 1 and info["status"] == "needs_attention" and
          info["status_reason"] == "only_virtual", f"info: {info}")
    # Forgetting the device closes its socket with a close frame without code.
    code, body = svc.control("POST", f"/lan/devices/{creds['device_id']}/forget")
    check(code == 200, f"forget: {code} {body}")
    while True:
        event = next_event()
        if "closed" in event:
            check(event["closed"] == 1005, f"close code: {event}")
            break
    code, body = svc.control("GET", "/lan/devices")
    check(creds["device_id"] not in body, f"still listed: {body}")
    client.wait(30)

    # Switching LAN access off ends every LAN session.
    creds = pair_by_claim(net, svc)
    hello = json.dumps({"type": "hello", "device_id": creds["device_id"], "key": creds["key"]})
    client = net.popen(net.b, ["/usr/bin/python3", "-c", SOCKET, f"ws://{net.a_addr}:{PORT}/ws",
                               "", hello], stdout=subprocess.PIPE, text=True)
    check(json.loads(json.loads(client.stdout.readline())["message"])["type"] == "welcome",
          "welcome after the second pairing")
    code, body = svc.control("POST", "/lan/disable")
    check(code == 200 and json.loads(body) == {"enabled": False}, f"disable: {code} {body}")
    while True:
        line = client.stdout.readline()
        check(line, "no close after disable")
        if "closed" in json.loads(line):
            check(json.loads(line)["closed"] == 1005, line)
            break
    check(svc.lan_json()["enabled"] is False, "lan.json still enabled")


def scenario_unproven(net, svc):
    creds = pair_by_claim(net, svc)
    hello = json.dumps({"type": "hello", "device_id": creds["device_id"], "key": creds["key"]})
    base = f"ws://{net.a_addr}:{PORT}"
    # Four other devices on the network, each keeping the two sockets its
    # address may have in their hello phase open all the time: two on the
    # panel path, two on the mirror path.
    others = [f"{net.subnet}.{i}" for i in range(3, 7)]
    spare = [f"{net.subnet}.{i}" for i in range(7, 9)]
    for addr in others + spare:
        net.ip(net.b, "addr", "add", addr + "/24", "dev", net.veth_b)
    pairs = [["/ws" if i < 2 else "/mirror/pfd", addr]
             for i, addr in enumerate(others) for _ in range(2)]
    flood = net.popen(net.b, ["/usr/bin/python3", "-c", SILENT, base, json.dumps(pairs)],
                      stdout=subprocess.PIPE, text=True)
    opened = 0
    while opened < len(pairs):
        line = flood.stdout.readline()
        check(line, "the silent sockets ended")
        opened += "open" in json.loads(line)
    tab = net.popen(net.b, ["/usr/bin/python3", "-c", TABLET, base], stdin=subprocess.PIPE,
                    stdout=subprocess.PIPE, text=True)

    def open_socket(path, source=None, with_hello=True):
        cmd = {"path": path, "source": source, "hello": hello if with_hello else None}
        tab.stdin.write(json.dumps(cmd) + "\n")
        tab.stdin.flush()
        line = tab.stdout.readline()
        check(line, "the tablet ended")
        return json.loads(line)

    # The paired device gets its panel and its mirror while the flood runs.
    got = open_socket("/ws")
    check(got["status"] == 101 and json.loads(got["first"])["type"] == "welcome",
          f"panel beside the silent sockets: {got}")
    got = open_socket("/mirror/pfd")
    check(got["status"] == 101 and "mirror" in json.loads(got["first"]),
          f"mirror beside the silent sockets: {got}")
    flood.kill()
    flood.wait()

    # The limits themselves hold: four proven panels, then 503 for a fifth.
    for _ in range(3):
        got = open_socket("/ws")
        check(got["status"] == 101, f"panel: {got}")
    got = open_socket("/ws")
    check(got["status"] == 503, f"fifth panel: {got}")
    # Two sockets of one address in their hello phase, then 503 for a third
    # from it; another address is still let in.
    for _ in range(2):
        got = open_socket("/mirror/gps", source=spare[0], with_hello=False)
        check(got["status"] == 101, f"silent mirror: {got}")
    got = open_socket("/mirror/gps", source=spare[0], with_hello=False)
    check(got["status"] == 503, f"third socket of one address: {got}")
    got = open_socket("/mirror/gps", source=spare[1], with_hello=False)
    check(got["status"] == 101, f"another address: {got}")
    tab.stdin.close()
    tab.wait(30)


FLOOD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hello_flood.py")


def scenario_hellos(net, svc):
    """Many devices each keeping the two sockets its address may have in
    their hello phase open, reopening them at once: the paired tablet's panel
    and mirror are still welcomed within a second, every time."""
    creds = pair_by_claim(net, svc)
    hello = json.dumps({"type": "hello", "device_id": creds["device_id"], "key": creds["key"]})
    host = f"{net.a_addr}:{PORT}"
    others = [f"{net.subnet}.{i}" for i in range(10, 30)]
    for addr in others:
        net.ip(net.b, "addr", "add", addr + "/24", "dev", net.veth_b)
    tab = net.popen(net.b, ["/usr/bin/python3", FLOOD, "tablet", net.a_addr, str(PORT), host],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def open_socket(path, source=None, with_hello=True, close=False):
        cmd = {"path": path, "source": source, "hello": hello if with_hello else None,
               "close": close}
        tab.stdin.write(json.dumps(cmd) + "\n")
        tab.stdin.flush()
        line = tab.stdout.readline()
        check(line, "the tablet ended")
        return json.loads(line)

    for count in (8, 20):
        # The tablet's first socket pays for the client's own start.
        check(open_socket("/ws", close=True)["status"] == 101, "the first socket")
        pairs = [["/ws", addr] for addr in others[:count] for _ in range(2)]
        flood = net.popen(net.b, ["/usr/bin/python3", FLOOD, "silent", net.a_addr, str(PORT), host,
                                  json.dumps(pairs)], stdout=subprocess.PIPE, text=True)
        check("open" in json.loads(flood.stdout.readline() or "{}"), "the silent sockets")
        for path in ("/ws", "/mirror/pfd"):
            times = []
            for _ in range(10):
                got = open_socket(path, close=True)
                check(got["status"] == 101 and got["first"] is not None,
                      f"{count} addresses, {path}: {got}")
                first = json.loads(got["first"])
                check(first.get("type") == "welcome" if path == "/ws" else "mirror" in first,
                      f"{count} addresses, {path}: {got}")
                # Never as late as a silent socket's time-out (3 s) that would
                # have made room.
                check(got["ms"] < 3000, f"{count} addresses, {path}: after {got['ms']:.0f} ms")
                times.append(got["ms"])
            times.sort()
            print(f"{count} addresses, {path}: welcomed after {times[0]:.0f} to {times[-1]:.0f} ms"
                  f" (median {times[5]:.0f})", flush=True)
            # Within a second nearly every time; a busy machine may miss once.
            check(sum(t < 1000 for t in times) >= 8, f"{count} addresses, {path}: {times}")
        # The limits themselves hold beside the flood: four proven panels,
        # then 503 at once for a fifth.
        for _ in range(4):
            got = open_socket("/ws")
            check(got["status"] == 101, f"panel: {got}")
        got = open_socket("/ws")
        check(got["status"] == 503 and got["ms"] < 1000, f"fifth panel: {got}")
        flood.kill()
        flood.wait()
        # Two sockets of one address in their hello phase, then 503 for a
        # third from it.
        source = others[-1]
        for _ in range(2):
            got = open_socket("/mirror/gps", source=source, with_hello=False)
            check(got["status"] == 101, f"silent mirror: {got}")
        got = open_socket("/mirror/gps", source=source, with_hello=False)
        check(got["status"] == 503, f"third socket of one address: {got}")
        # A fresh tablet for the next round: its panels give their places
        # back as it goes.
        tab.stdin.close()
        tab.wait(30)
        wait_for(lambda: json.loads(svc.control("GET", "/lan/info")[1])["running_sockets"] == 0,
                 "the panels to end")
        tab = net.popen(net.b, ["/usr/bin/python3", FLOOD, "tablet", net.a_addr, str(PORT), host],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    tab.stdin.close()
    tab.wait(30)


def scenario_ports(net, binary):
    holder = net.popen(net.a, ["/usr/bin/python3", "-c", HOLD, str(PORT)],
                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    check(holder.stdout.readline().strip() == "held", "holder")
    svc = Service(net, binary)
    try:
        svc.start()
        code, info = svc.control("GET", "/lan/info")
        check(json.loads(info)["port"] == PORT + 1, f"info: {info}")
        check(f"LAN port {PORT} is taken by another program; listening on {PORT + 1} instead"
              in wait_for(lambda: svc.log_text() if "instead" in svc.log_text() else "",
                          "the warning"), "warning")
        check(svc.lan_json()["port"] == PORT, "lan.json port changed")
        code, body = tablet(net, "/lan/hello", port=PORT + 1)
        check(code == 200, f"hello on {PORT + 1}: {code}")
        code, body = svc.control("POST", "/lan/disable")
        check(code == 200, "disable")
        all_held = net.popen(net.a, ["/usr/bin/python3", "-c", HOLD] +
                             [str(p) for p in range(PORT + 1, PORT + 10)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        check(all_held.stdout.readline().strip() == "held", "holder of the rest")
        code, body = svc.control("POST", "/lan/enable")
        check(code == 409 and body == f"could not open port {PORT}: Address already in use",
              f"enable with all held: {code} {body}")
        all_held.stdin.close()
        all_held.wait()
        code, body = svc.control("POST", "/lan/enable")
        check(code == 200, f"enable: {code} {body}")
        svc.stop()
        # A restart with enabled true starts the listener again.
        svc.start()
        code, body = tablet(net, "/lan/hello", port=PORT + 1)
        check(code == 200, f"hello after restart: {code}")
    finally:
        svc.stop()
        holder.stdin.close()


def scenario_responder(net, binary):
    svc = Service(net, binary)
    try:
        svc.start()
        code, info = svc.control("GET", "/lan/info")
        check(json.loads(info)["name_responder"] == "on", f"info: {info}")

        def resolve():
            out = net.run(net.b, ["dig", "+short", "+time=2", "+tries=1", "-p", "5353",
                                  "@" + net.a_addr, f"vantrel-{HOST_ID}.local"],
                          capture_output=True, text=True).stdout
            return net.a_addr in out

        wait_for(resolve, "the name to resolve", timeout=30)
    finally:
        svc.stop()
    holder = net.popen(net.a, ["/usr/bin/python3", "-c", HOLD_UDP],
                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    check(holder.stdout.readline().strip() == "held", "udp holder")
    svc = Service(net, binary)
    try:
        svc.start()
        code, info = svc.control("GET", "/lan/info")
        check(json.loads(info)["name_responder"] == "failed", f"info: {info}")
        check("will not work (could not open UDP 5353" in svc.log_text(), "warning")
        code, body = tablet(net, "/lan/hello")
        check(code == 200, "the listener serves without the responder")
    finally:
        svc.stop()
        holder.stdin.close()


VIRTUAL_NOTE = "virtual adapter (Hyper-V, WSL, VirtualBox, Docker...)"
NAMED = """#!/bin/sh
exec unshare --uts sh -c 'hostname "$0" && exec "$@"' {name} {binary} "$@"
"""


def scenario_names(net, binary):
    # The PC of a Linux user with virtual machines and containers: a libvirt
    # bridge, a container bridge and a VPN tunnel beside the link to the tablet.
    bridge = "br-1a2b3c4d5e6f"
    for cmd in (["link", "add", "virbr0", "type", "bridge"],
                ["addr", "add", "192.168.122.1/24", "dev", "virbr0"],
                ["link", "add", bridge, "type", "bridge"],
                ["addr", "add", "172.18.0.1/16", "dev", bridge],
                ["tuntap", "add", "dev", "tun0", "mode", "tun"],
                ["addr", "add", "10.8.0.2/24", "dev", "tun0"]):
        net.ip(net.a, *cmd)
    svc = Service(net, binary)
    # Its own host name, in a host-name namespace of its own; HOSTNAME is
    # left out of its environment as a service manager would.
    wrapper = os.path.join(svc.dir, "named.sh")
    with open(wrapper, "w") as f:
        f.write(NAMED.format(name="Pilot-Desk", binary=binary))
    os.chmod(wrapper, stat.S_IRWXU)
    svc.binary = wrapper
    try:
        svc.start()
        code, body = svc.control("GET", "/lan/info")
        check(code == 200, f"info: {code} {body}")
        info = json.loads(body)
        notes = {a["adapter"]: a["note"] for a in info["all_addresses"]}
        print("all_addresses:", info["all_addresses"])
        print("addresses:", info["addresses"])
        check(notes.get("virbr0") == VIRTUAL_NOTE, f"virbr0: {notes}")
        check(notes.get(bridge) == VIRTUAL_NOTE, f"{bridge}: {notes}")
        check(notes.get("tun0") == "VPN adapter", f"tun0: {notes}")
        # A veth is itself a software link, so every address here is virtual;
        # the tablet's link is still offered, the tunnel last.
        check(net.a_addr in info["addresses"], f"addresses: {info['addresses']}")
        check(info["addresses"][-1] == "10.8.0.2", f"addresses: {info['addresses']}")
        code, body = tablet(net, "/lan/hello")
        check(code == 200 and json.loads(body)["host"] == "pilot-desk", f"hello: {code} {body}")
        for host, want in ((f"pilot-desk:{PORT}", 200), (f"Pilot-Desk.local:{PORT}", 200),
                           (f"pilot-desk:{PORT + 1}", 403), (f"other-desk:{PORT}", 403)):
            code, body = tablet(net, "/lan/hello", host=host)
            check(code == want, f"Host {host}: {code} {body}")
    finally:
        svc.stop()


CONN_FLOOD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "conn_flood.py")


def scenario_flood(net, svc):
    """Twenty devices keeping 750 connections each open to the LAN port,
    opening each again as soon as it is closed: first silent, then with one
    request every 8 s on keep-alive. The paired tablet proved itself before
    the flood and holds its panel socket: its hello and a new panel socket's
    welcome still come within a few seconds, nearly every time."""
    creds = pair_by_claim(net, svc)
    hello = json.dumps({"type": "hello", "device_id": creds["device_id"], "key": creds["key"]})
    host = f"{net.a_addr}:{PORT}"
    tab = net.popen(net.b, ["/usr/bin/python3", FLOOD, "tablet", net.a_addr, str(PORT), host],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def open_socket(close, delay=0, timeout=20):
        cmd = {"path": "/ws", "hello": hello, "delay": delay, "timeout": timeout,
               "close": close}
        tab.stdin.write(json.dumps(cmd) + "\n")
        tab.stdin.flush()
        line = tab.stdout.readline()
        check(line, "the tablet ended")
        got = json.loads(line)
        got["welcomed"] = (got["status"] == 101 and got["first"] is not None and
                           json.loads(got["first"]).get("type") == "welcome")
        return got

    # Proven first: its panel stays open through both floods.
    held = open_socket(close=False)
    check(held["welcomed"], f"the tablet's own panel: {held}")
    sources = [f"{net.subnet}.{i}" for i in range(10, 30)]
    for addr in sources:
        net.ip(net.b, "addr", "add", addr + "/24", "dev", net.veth_b)
    per_source = 750
    # A try of the tablet's: a few seconds, so a loaded machine does not fail
    # it; the flood itself must not hold the tablet anywhere near that long.
    try_seconds, within = 5, 3
    for every in (0, 8):
        form = "silent" if every == 0 else f"one request every {every} s"
        # Two flooders of ten addresses each; each ends by itself at the
        # latest after two minutes.
        flooders = [net.popen(net.b, ["/usr/bin/python3", CONN_FLOOD, "flood", net.a_addr,
                                      str(PORT), json.dumps(part), str(per_source), str(every),
                                      "120"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                    for part in (sources[:10], sources[10:])]
        # At full strength once every one of the 15,000 was made at least once.
        for f in flooders:
            until = time.monotonic() + 60
            while True:
                line = f.stdout.readline()
                check(line, "a flooder ended early")
                if json.loads(line)["opened"] >= 10 * per_source:
                    break
                check(time.monotonic() < until, f"{form}: the flood did not get going")
        hellos = []
        for _ in range(10):
            run = net.run(net.b, ["curl", "-s", "-o", "/dev/null", "--max-time",
                                  str(try_seconds), "-w", "%{http_code} %{time_total}", "-H",
                                  f"Host: {host}", f"http://{host}/lan/hello"],
                          capture_output=True, text=True)
            code, seconds = (run.stdout.split() + ["000", "0"])[:2]
            hellos.append((int(code), float(seconds), run.returncode))
        welcomes = [open_socket(close=True, delay=50, timeout=try_seconds) for _ in range(10)]
        answered = sum(code == 200 and seconds < within for code, seconds, _ in hellos)
        welcomed = sum(w["welcomed"] and w["ms"] < within * 1000 for w in welcomes)
        print(f"{form}: hello answered {answered} of 10 within {within} s, (code, s, curl exit): "
              f"{hellos}", flush=True)
        print(f"{form}: welcomed {welcomed} of 10 within {within} s, ms: "
              f"{sorted(round(w['ms']) for w in welcomes)}", flush=True)
        for w in welcomes:
            if not (w["welcomed"] and w["ms"] < within * 1000):
                print(f"  not welcomed in time: {json.dumps(w)}", flush=True)
        check(answered >= 9, f"{form}: hello answered {answered} of 10: {hellos}")
        check(welcomed >= 9, f"{form}: welcomed {welcomed} of 10")
        for f in flooders:
            f.stdin.close()
        for f in flooders:
            # Thousands of connections to let go on one busy core: what is
            # still going after a minute is ended.
            try:
                f.wait(60)
            except subprocess.TimeoutExpired:
                f.kill()
                f.wait(10)
    tab.stdin.close()
    tab.wait(30)
    # The PC's side was never in question.
    code, _ = svc.control("GET", "/lan/info")
    check(code == 200, f"lan/info after the flood: {code}")


def main():
    require_root()
    scenario, binary = sys.argv[1], sys.argv[2]
    with NetnsPair("lan" + scenario[:3]) as net:
        if scenario in ("guard", "pairing", "socket"):
            svc = Service(net, binary)
            try:
                svc.start()
                {"guard": scenario_guard, "pairing": scenario_pairing,
                 "socket": scenario_socket}[scenario](net, svc)
            finally:
                svc.stop()
        elif scenario == "ports":
            scenario_ports(net, binary)
        elif scenario == "responder":
            scenario_responder(net, binary)
        elif scenario == "unproven":
            svc = Service(net, binary)
            try:
                svc.start()
                scenario_unproven(net, svc)
            finally:
                svc.stop()
        elif scenario == "hellos":
            svc = Service(net, binary)
            try:
                svc.start()
                scenario_hellos(net, svc)
            finally:
                svc.stop()
        elif scenario == "names":
            scenario_names(net, binary)
        elif scenario == "flood":
            svc = Service(net, binary)
            try:
                svc.start()
                scenario_flood(net, svc)
            finally:
                svc.stop()
        else:
            fail("unknown scenario " + scenario)
    print("ok")


if __name__ == "__main__":
    main()
