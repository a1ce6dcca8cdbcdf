"""The name responder over real sockets, between two network namespaces.

The responder (mdns_probe) runs in namespace A with the system's interface
lister; this script moves itself into namespace B and asks as a multicast
DNS peer (bound to 5353, joined on its own address) and as a plain DNS client
(dig). Nothing leaves the veth pair.

    mdns_netns_test.py SCENARIO PROBE
"""

import ctypes
import os
import select
import socket
import struct
import subprocess
import sys
import time

from netns import NetnsPair, require_root

GROUP = "224.0.0.251"
HOST_ID = "0a9f"
NAME = "vantrel-0a9f.local"
CLONE_NEWNET = 0x40000000
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)  # Linux value; older Pythons lack the name
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)

HOLDER = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
if sys.argv[1] == "1":
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 5353))
print("held", flush=True)
sys.stdin.readline()
"""


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


def check(cond, msg):
    if not cond:
        fail(msg)


def enter(ns):
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(f"/var/run/netns/{ns}", os.O_RDONLY)
    if libc.setns(fd, CLONE_NEWNET) != 0:
        fail(f"setns: {os.strerror(ctypes.get_errno())}")
    os.close(fd)


def encode_name(name):
    out = b""
    for label in name.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def query(name=NAME, qtype=1, qclass=1, qid=0x1234):
    return struct.pack(">HHHHHH", qid, 0, 1, 0, 0, 0) + encode_name(name) + struct.pack(
        ">HH", qtype, qclass)


def read_name(data, pos):
    labels = []
    while data[pos] != 0:
        n = data[pos]
        labels.append(data[pos + 1:pos + 1 + n].decode())
        pos += 1 + n
    return ".".join(labels), pos + 1


def answers(data):
    """(id, [(name, class, ttl, address)]) of an uncompressed answer."""
    qid, flags, qd, an = struct.unpack(">HHHH", data[:8])
    pos = 12
    for _ in range(qd):
        _, pos = read_name(data, pos)
        pos += 4
    out = []
    for _ in range(an):
        name, pos = read_name(data, pos)
        rtype, rclass, ttl, rdlen = struct.unpack(">HHIH", data[pos:pos + 10])
        pos += 10
        out.append((name, rclass, ttl, socket.inet_ntoa(data[pos:pos + rdlen])))
        pos += rdlen
    return qid, out


class Peer:
    """A multicast DNS peer in namespace B, with the destination of each
    datagram it receives."""

    def __init__(self, own, bind=("0.0.0.0", 5353), join=True):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
        # The kernel's arrival time, so a test process kept waiting on a
        # loaded machine still sees when each answer came.
        self.s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.stamp = None
        self.s.bind(bind)
        if join:
            mreq = socket.inet_aton(GROUP) + socket.inet_aton(own)
            self.s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
        self.s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(own))
        # Our own queries are not answers.
        self.s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)

    def send(self, data, to):
        self.s.sendto(data, to)

    def recv(self, timeout):
        """(data, source, destination) or None."""
        r, _, _ = select.select([self.s], [], [], timeout)
        if not r:
            return None
        data, anc, _, src = self.s.recvmsg(2048, socket.CMSG_SPACE(12) + socket.CMSG_SPACE(16))
        dst = None
        self.stamp = time.time()
        for level, kind, payload in anc:
            if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                dst = socket.inet_ntoa(payload[8:12])
            elif level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                sec, nsec = struct.unpack("qq", payload[:16])
                self.stamp = sec + nsec / 1e9
        return data, src, dst

    def all_within(self, seconds):
        out = []
        end = time.monotonic() + seconds
        while (left := end - time.monotonic()) > 0:
            got = self.recv(left)
            if got:
                out.append(got)
        return out

    def silent(self, seconds):
        got = self.all_within(seconds)
        check(not got, f"expected silence, got {got}")


def start_probe(net, probe):
    p = net.popen(net.a, [probe, HOST_ID], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                  text=True)
    line = p.stdout.readline().strip()
    return p, line


def stop_probe(p):
    p.stdin.write("\n")
    p.stdin.flush()
    line = p.stdout.readline().strip()
    p.wait(timeout=10)
    return line


def expect_answer(got, dst, addresses, label):
    check(got is not None, f"{label}: no answer")
    data, src, real_dst = got
    qid, records = answers(data)
    check(real_dst == dst, f"{label}: sent to {real_dst}, wanted {dst}")
    check(src[1] == 5353, f"{label}: from port {src[1]}")
    check([r[3] for r in records] == addresses, f"{label}: addresses {records}")
    check(all(r[0] == NAME and r[1] == 0x8001 and r[2] == 120 for r in records),
          f"{label}: records {records}")


def announcement(peer, net, since):
    got = peer.recv(5)
    elapsed = time.monotonic() - since
    expect_answer(got, GROUP, [net.a_addr], "announcement")
    print(f"announcement after {elapsed:.3f} s")
    # 300 ms after the start, with room for a loaded machine.
    check(0.2 <= elapsed <= 2.5, f"announcement after {elapsed:.3f} s")


def scenario_answers(net, probe):
    peer = Peer(net.b_addr)
    p, line = start_probe(net, probe)
    started = time.monotonic()
    check(line == "ready", f"probe said {line!r}")
    announcement(peer, net, started)
    peer.send(query(), (GROUP, 5353))
    expect_answer(peer.recv(5), GROUP, [net.a_addr], "QM")
    peer.send(query(qclass=0x8001), (GROUP, 5353))
    expect_answer(peer.recv(5), net.b_addr, [net.a_addr], "QU")
    peer.send(query(name="VANTREL-0A9F.Local", qtype=255), (GROUP, 5353))
    expect_answer(peer.recv(5), GROUP, [net.a_addr], "mixed case ANY")
    peer.send(query(qtype=28), (GROUP, 5353))
    peer.send(query(name="vantrel-0a9e.local"), (GROUP, 5353))
    peer.silent(1.0)
    dig = subprocess.run(["dig", "+short", "+tries=1", "+time=5", "-p", "5353", "@" + net.a_addr,
                          NAME], capture_output=True, text=True, timeout=30)
    check(dig.stdout.strip() == net.a_addr, f"dig said {dig.stdout!r} {dig.stderr!r}")
    check(stop_probe(p).endswith("returned"), "stop")


def scenario_guard(net, probe):
    net.ip(net.b, "addr", "add", "100.64.1.2/32", "dev", net.veth_b)
    net.ip(net.a, "route", "add", "100.64.1.2/32", "dev", net.veth_a)
    peer = Peer(net.b_addr)
    spoof = Peer(net.b_addr, bind=("100.64.1.2", 5353), join=False)
    p, line = start_probe(net, probe)
    started = time.monotonic()
    check(line == "ready", f"probe said {line!r}")
    announcement(peer, net, started)
    # Off-link source: neither QU nor QM draws an answer.
    spoof.send(query(qclass=0x8001), (net.a_addr, 5353))
    spoof.send(query(qclass=0x8001), (GROUP, 5353))
    spoof.send(query(), (GROUP, 5353))
    spoof.silent(1.0)
    peer.silent(0.2)
    # Malformed datagrams from on-link get silence too.
    header = struct.pack(">HHHHHH", 1, 0, 1, 0, 0, 0)
    for bad in (header + b"\xc0\x0c\x00\x01\x00\x01",  # pointer loop
                header + b"\x0cvant",  # truncated label
                query() + bytes(1501 - len(query())),  # too long
                struct.pack(">HHHHHH", 1, 0x8400, 1, 0, 0, 0) + query()[12:],  # a response
                b"\x00" * 5):
        peer.send(bad, (GROUP, 5353))
    peer.silent(1.0)
    # ... and the responder still answers.
    peer.send(query(qclass=0x8001), (GROUP, 5353))
    expect_answer(peer.recv(5), net.b_addr, [net.a_addr], "QU after the noise")
    check(stop_probe(p).endswith("returned"), "stop")


def scenario_twenty(net, probe):
    extra = [f"{net.subnet}.{i}" for i in range(10, 29)]
    for a in extra:
        net.ip(net.a, "addr", "add", a + "/24", "dev", net.veth_a)
    everyone = sorted([net.a_addr] + extra, key=socket.inet_aton)
    peer = Peer(net.b_addr)
    p, line = start_probe(net, probe)
    check(line == "ready", f"probe said {line!r}")
    for label in ("announcement", "QM"):
        if label == "QM":
            peer.send(query(), (GROUP, 5353))
        got = peer.all_within(3.0)
        check(len(got) == 20, f"{label}: {len(got)} datagrams")
        for data, _, dst in got:
            _, records = answers(data)
            check(dst == GROUP, f"{label}: to {dst}")
            check([r[3] for r in records] == everyone[:16], f"{label}: {records}")
    check(stop_probe(p).endswith("returned"), "stop")


def scenario_flood(net, probe):
    phone_addr = f"{net.subnet}.3"
    net.ip(net.b, "addr", "add", phone_addr + "/24", "dev", net.veth_b)
    peer = Peer(net.b_addr)
    phone = Peer(phone_addr, bind=(phone_addr, 5353), join=False)
    p, line = start_probe(net, probe)
    started = time.monotonic()
    check(line == "ready", f"probe said {line!r}")
    announcement(peer, net, started)
    # Past the announcement's second, so the first question is answered at once.
    peer.silent(1.2)
    # 50 multicast questions in one second; a QU question from another device
    # in the middle of them.
    first = time.monotonic()
    first_wall = time.time()
    received = []
    for i in range(50):
        peer.send(query(), (GROUP, 5353))
        if i == 25:
            phone.send(query(qclass=0x8001), (GROUP, 5353))
        received += timed(peer, first + (i + 1) * 0.02)
    received += timed(peer, first + 3.0)
    expect_answer(phone.recv(5), phone_addr, [net.a_addr], "QU amid the flood")
    got = [(t, d) for t, d in received if d[2] == GROUP]
    times = [round(t - first_wall, 3) for t, _ in got]
    print(f"multicast answers at {times} s after the first question")
    in_first_second = [t for t in times if t < 1.0]
    check(len(in_first_second) <= 2, f"answers in the first second: {times}")
    # The first question is answered, and those after it are owed one more,
    # a second later.
    check(len(times) >= 2, f"no owed answer: {times}")
    check(all(b - a >= 0.9 for a, b in zip(times, times[1:])), f"answers too close: {times}")
    for _, d in got:
        expect_answer(d, GROUP, [net.a_addr], "paced answer")
    # A plain DNS client asking 100 times at once gets a few answers only.
    plain = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    plain.bind((net.b_addr, 0))
    for i in range(100):
        plain.sendto(query(qid=i), (net.a_addr, 5353))
    answered = 0
    end = time.monotonic() + 1.5
    while (left := end - time.monotonic()) > 0:
        r, _, _ = select.select([plain], [], [], left)
        if not r:
            break
        plain.recv(2048)
        answered += 1
    print(f"plain DNS client: {answered} answers to 100 questions")
    check(1 <= answered <= 8, f"plain DNS answers: {answered}")
    check(stop_probe(p).endswith("returned"), "stop")


def scenario_bound(net, probe):
    """Past the bound on all direct answers, a QU question is answered by
    multicast. The probe runs with a bound of BOUND answers a second, so the
    flood reaches it at a pace a loaded machine keeps up with."""
    bound = 40
    # Link-local addresses are always on-link for the responder; one QU
    # question each, so no count of its own stops them first.
    flooders = [f"169.254.1.{1 + i}" for i in range(bound + 10)]
    batch = "".join(f"address add {a}/16 dev {net.veth_b}\n" for a in flooders)
    subprocess.run(["ip", "-n", net.b, "-batch", "-"], input=batch, text=True, check=True)
    net.ip(net.a, "route", "add", "169.254.0.0/16", "dev", net.veth_a)
    sockets = []
    for a in flooders:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((a, 5353))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(a))
        # The flood's questions are no answers for the tablet to hear.
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
        s.setblocking(False)
        sockets.append(s)
    peer = Peer(net.b_addr)
    p = net.popen(net.a, [probe, HOST_ID, str(bound)], stdin=subprocess.PIPE,
                  stdout=subprocess.PIPE, text=True)
    started = time.monotonic()
    line = p.stdout.readline().strip()
    check(line == "ready", f"probe said {line!r}")
    announcement(peer, net, started)
    qu = query(qclass=0x8001)

    def flood():
        for s in sockets:
            s.sendto(qu, (GROUP, 5353))
        # Each flooder is answered directly until the bound is spent: wait
        # for those answers, so the tablet asks after the flood was read.
        answered, end = 0, time.monotonic() + 5
        while answered < bound and time.monotonic() < end:
            ready, _, _ = select.select(sockets, [], [], 0.1)
            for s in ready:
                s.recv(2048)
                answered += 1
        return answered

    # Past the announcement's second, so an answer may go at once.
    peer.silent(1.2)
    # A loaded machine may take longer than the bound's second to read the
    # flood; the tablet is then answered directly, and the try is repeated.
    for attempt in range(3):
        began = time.monotonic()
        answered = flood()
        took = time.monotonic() - began
        check(answered == bound, f"{answered} direct answers to the flood, wanted {bound}")
        peer.send(qu, (GROUP, 5353))
        got = peer.recv(3)
        check(got is not None, f"QU past the bound: no answer (the flood took {took:.3f} s)")
        if got[2] == GROUP:
            expect_answer(got, GROUP, [net.a_addr], "QU past the bound")
            print(f"QU past the bound answered by multicast (the flood took {took:.3f} s)")
            break
        print(f"answered directly; the flood took {took:.3f} s, trying again")
        peer.silent(1.2)
    else:
        fail("the flood never outran the bound's second")
    # A flood past the bound for 3 seconds: its QU questions are answered at
    # the multicast pace, one a second, however many there are.
    first = time.monotonic()
    received = []
    for i in range(30):
        for s in sockets:
            s.sendto(qu, (GROUP, 5353))
        received += timed(peer, first + (i + 1) * 0.1)
    received += timed(peer, first + 4.0)
    times = sorted(t for t, d in received if d[2] == GROUP)
    print(f"multicast answers at {[round(t - times[0], 3) for t in times]} s")
    check(2 <= len(times) <= 5, f"multicast answers: {times}")
    check(all(b - a >= 0.9 for a, b in zip(times, times[1:])), f"answers too close: {times}")
    check(stop_probe(p).endswith("returned"), "stop")
    for s in sockets:
        s.close()


def timed(peer, end):
    """(arrival time, datagram) of everything received until `end`
    (monotonic); the arrival time is the kernel's wall-clock stamp."""
    out = []
    while (left := end - time.monotonic()) > 0:
        got = peer.recv(left)
        if got:
            out.append((peer.stamp, got))
    return out


def holder(net, reuse):
    h = net.popen(net.a, [sys.executable, "-c", HOLDER, "1" if reuse else "0"],
                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = h.stdout.readline().strip()
    return h, line


def release(h):
    h.stdin.write("\n")
    h.stdin.flush()
    h.wait(timeout=10)


def scenario_holders(net, probe):
    peer = Peer(net.b_addr)
    h, line = holder(net, reuse=True)
    check(line == "held", f"holder said {line!r}")
    p, line = start_probe(net, probe)
    check(line == "ready", f"beside a sharing holder the probe said {line!r}")
    peer.all_within(1.0)  # the announcement
    peer.send(query(), (GROUP, 5353))
    expect_answer(peer.recv(5), GROUP, [net.a_addr], "QM beside a sharing holder")
    check(stop_probe(p).endswith("returned"), "stop")
    release(h)

    h, line = holder(net, reuse=False)
    check(line == "held", f"holder said {line!r}")
    p, line = start_probe(net, probe)
    check(line == "error: Address already in use", f"beside an exclusive holder: {line!r}")
    check(p.wait(timeout=10) == 3, "exit code")
    release(h)


def scenario_stop(net, probe):
    p, line = start_probe(net, probe)
    check(line == "ready", f"probe said {line!r}")
    time.sleep(0.5)  # past the announcement; the task sits in its wait
    said = stop_probe(p)
    parts = said.split()
    check(len(parts) == 3 and parts[0] == "stopped" and parts[2] == "returned", said)
    check(int(parts[1]) < 1000, f"stop took {parts[1]} ms")
    h, line = holder(net, reuse=False)
    check(line == "held", f"UDP 5353 not free after the stop: {line!r}")
    release(h)


SCENARIOS = {
    "answers": scenario_answers,
    "guard": scenario_guard,
    "twenty": scenario_twenty,
    "holders": scenario_holders,
    "stop": scenario_stop,
    "flood": scenario_flood,
    "bound": scenario_bound,
}


def main():
    scenario, probe = sys.argv[1], sys.argv[2]
    require_root()
    with NetnsPair(scenario) as net:
        home = os.open("/proc/self/ns/net", os.O_RDONLY)
        enter(net.b)
        try:
            SCENARIOS[scenario](net, probe)
        finally:
            ctypes.CDLL(None).setns(home, CLONE_NEWNET)
            os.close(home)
    print("ok")


if __name__ == "__main__":
    main()
