"""Two network namespaces joined by a veth pair, for tests that must put
packets on a wire without reaching any real network.

The pair is named from the process id and a tag, so parallel test runs never
meet; it is never bridged to the host namespace, and only private addresses
are used. Everything is removed on every exit (normal, exception, SIGTERM).

    with NetnsPair("answers") as net:
        proc = net.popen(net.a, ["prog"])      # runs inside namespace A
        net.run(net.b, ["ip", "addr"])         # inside B
        net.a_addr, net.b_addr                 # 10.x.y.1 and 10.x.y.2 on a /24

Without root the caller should skip: see require_root().
"""

import os
import signal
import subprocess
import sys

SKIP = 77


def require_root():
    if os.geteuid() != 0:
        print("skipped: network namespaces need root")
        sys.exit(SKIP)


def _ip(*args, ns=None, check=True):
    cmd = ["ip"]
    if ns:
        cmd += ["netns", "exec", ns, "ip"]
    cmd += list(args)
    return subprocess.run(cmd, check=check, capture_output=True, text=True)


class NetnsPair:
    def __init__(self, tag):
        pid = os.getpid()
        self.a = f"vt{tag[:6]}{pid}a"
        self.b = f"vt{tag[:6]}{pid}b"
        self.veth_a = f"vt{pid}a"[:15]
        self.veth_b = f"vt{pid}b"[:15]
        # A /24 of 10/8 chosen from the pid: private, and apart per run.
        self.subnet = f"10.{100 + pid % 100}.{pid // 100 % 250}"
        self.a_addr = self.subnet + ".1"
        self.b_addr = self.subnet + ".2"
        self._children = []

    def __enter__(self):
        self._old_term = signal.signal(signal.SIGTERM, self._on_signal)
        try:
            _ip("netns", "add", self.a)
            _ip("netns", "add", self.b)
            _ip("link", "add", self.veth_a, "netns", self.a, "type", "veth", "peer", "name",
                self.veth_b, "netns", self.b)
            for ns, dev, addr in ((self.a, self.veth_a, self.a_addr),
                                  (self.b, self.veth_b, self.b_addr)):
                _ip("link", "set", "lo", "up", ns=ns)
                _ip("addr", "add", addr + "/24", "dev", dev, ns=ns)
                _ip("link", "set", dev, "up", ns=ns)
        except BaseException:
            self._remove()
            raise
        return self

    def __exit__(self, *exc):
        self._remove()
        signal.signal(signal.SIGTERM, self._old_term)
        return False

    def _on_signal(self, signum, frame):
        self._remove()
        sys.exit(128 + signum)

    def _remove(self):
        for p in self._children:
            if p.poll() is None:
                p.kill()
                p.wait()
        # Deleting a namespace removes its end of the veth pair, and with it
        # the other end.
        for ns in (self.a, self.b):
            _ip("netns", "del", ns, check=False)

    def ip(self, ns, *args):
        return _ip(*args, ns=ns)

    def popen(self, ns, argv, **kw):
        p = subprocess.Popen(["ip", "netns", "exec", ns] + list(argv), **kw)
        self._children.append(p)
        return p

    def run(self, ns, argv, **kw):
        return subprocess.run(["ip", "netns", "exec", ns] + list(argv), **kw)
