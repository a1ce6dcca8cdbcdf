"""Helpers of the LAN namespace test's connection flood, run in the tablet's
namespace.

    conn_flood.py flood HOST PORT SOURCES_JSON PER_SOURCE EVERY SECONDS
        Keeps PER_SOURCE connections open from each source address, opening
        each again as soon as the server closes it, as a hostile device
        would. EVERY 0: they send nothing; else one GET /lan/hello every
        EVERY seconds on keep-alive, the first as soon as connected. EVERY
        may be a range, LOW-HIGH: each wait is drawn from it anew. Prints
        {"opened": n, "answered": n, "waited_ms": n} about once a second
        (connections made, requests answered, and how long their answers
        took in all, from each request's sending to the first bytes of its
        answer) and ends after SECONDS, or when its standard input closes.

    conn_flood.py pipeline HOST PORT SOURCES_JSON PER_SOURCE COUNT SECONDS
        Keeps PER_SOURCE keep-alive connections open from each source
        address, each sending COUNT GET /lan/hello at once (pipelined) and
        reading every reply as it comes: the server always has requests of
        it waiting unread, and never waits on it to take a reply. Once all
        COUNT are answered, or the server closes it, the connection is opened
        again at once. Prints {"opened": n, "answered": n} about once a
        second (connections made, replies read) and ends after SECONDS, or
        when its standard input closes.

    conn_flood.py reset HOST PORT SOURCES_JSON PER_SOURCE HOW AFTER SECONDS
        Keeps PER_SOURCE connections open from each source address, each
        reset (RST) AFTER seconds from its connect and opened again at once,
        as it is when the server ends it first. HOW says what each sends
        meanwhile: "header", a request header without its blank line, at
        once; "trickle", GET /lan/hello one byte every 20 ms (never all of
        it: the last byte is never sent). Nothing they send can be answered.
        Prints {"opened": n, "ended": n} about once a second (connections
        made, and those the server ended before their reset) and ends after
        SECONDS, or when its standard input closes.

    conn_flood.py urgent HOST PORT SOURCES_JSON PER_SOURCE SECONDS
        Keeps PER_SOURCE connections open from each source address, each
        sending one TCP urgent byte (MSG_OOB) as soon as connected and
        nothing else: the kernel counts it as received, and where the
        server leaves urgent bytes out of line no read hands it over. Each
        is held until the server closes it, and opened again 10 ms later.
        Beside them, URGENT_PROBES connections at a time, each from the next
        source in turn, send GET /lan/hello with its first byte urgent and
        the rest in line, and wait up to URGENT_PROBE_SECONDS for the
        answer's status: 200 when the server read the urgent byte as the
        request's first, 404 (for "ET /lan/hello") when it did not. Prints
        {"opened": n, "ended": n, "probed": n, "in_line": n, "dropped": n,
        "statuses": {...}} about once a second (connections made, those the
        server ended, probes made, probes answered 200 in time, probes
        answered any other status, and how many of each status line the
        latter had) and ends after SECONDS, or when its standard input
        closes.

    conn_flood.py unread HOST PORT SOURCES_JSON PER_SOURCE PATH COUNT AFTER SECONDS
        Keeps PER_SOURCE connections open from each source address, each
        with a 1 KiB receive buffer set before its connect (so the window it
        offers stays that small), sending COUNT GET PATH at once (pipelined)
        and never reading; each is reset (RST) AFTER seconds from its connect,
        or as soon as the server ends it, and opened again at once, so no
        reply it holds up grows old. Prints {"opened": n, "ended": n,
        "replying": n} about once a second (connections made, those the
        server ended, and those reset with reply bytes waiting unread) and
        ends after SECONDS, or when its standard input closes.

    conn_flood.py asking HOST PORT SOURCES_JSON PER_SOURCE AHEAD EVERY_MS AFTER DELAY_MS SECONDS
        Keeps PER_SOURCE keep-alive connections open from each source
        address, each sending AHEAD GET /lan/hello at once (pipelined), then
        one more as soon as each reply's head is in (EVERY_MS 0) or one
        every EVERY_MS ms, and reading every reply: the server always holds
        a request of it that came just now. Each is reset (RST) AFTER
        seconds from its connect, unless the server ended it first, and
        opened again DELAY_MS ms later. Prints {"opened": n, "answered": n,
        "refused": n, "ended": n} about once a second (connections made,
        replies read, connections the server ended before any reply came,
        and those it ended after one) and ends after SECONDS, or when its
        standard input closes.
"""

import asyncio
import fcntl
import json
import os
import random
import resource
import select
import socket
import struct
import sys
import termios
import time


def raise_descriptor_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= wanted:
        return
    new_hard = hard if hard == resource.RLIM_INFINITY or hard >= wanted else wanted
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, new_hard))


async def open_from(host, port, source):
    """A connection from SOURCE as (reader, writer); None, after a short
    pause, when it cannot be made."""
    try:
        return await asyncio.open_connection(host, port, local_addr=(source, 0))
    except OSError:
        await asyncio.sleep(0.05)
        return None


async def socket_from(host, port, source, receive_buffer=None):
    """A connected non-blocking socket from SOURCE, for what streams cannot
    send (an urgent byte); its receive buffer is set to RECEIVE_BUFFER bytes
    before the connect when given, as the window scale is fixed by the
    handshake. None, after a short pause, when it cannot be made."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setblocking(False)
    try:
        if receive_buffer:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        sock.bind((source, 0))
        await asyncio.get_running_loop().sock_connect(sock, (host, port))
        return sock
    except OSError:
        sock.close()
        await asyncio.sleep(0.05)
        return None


async def opened_from(open_one, source, going, counts):
    """The connections OPEN_ONE(SOURCE) makes, one after another while
    GOING() holds, each counted in COUNTS["opened"]. One that cannot be made
    is tried again (OPEN_ONE pauses first)."""
    while going():
        opening = await open_one(source)
        if opening:
            counts["opened"] += 1
            yield opening


def linger_zero(sock):
    """Makes SOCK's close a reset, not a FIN: the server learns of the end
    only when it next reads or writes, as from a device that drops off the
    link."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass


def loops(hold, sources, per_source):
    raise_descriptor_limit(len(sources) * per_source + 256)
    return [hold(s) for s in sources for _ in range(per_source)]


async def flood(host, port, sources, per_source, every, seconds):
    until = time.monotonic() + seconds
    request = f"GET /lan/hello HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode()
    counts = {"opened": 0, "answered": 0}
    waited = 0.0

    def opener(source):
        return open_from(host, port, source)

    async def hold(source):
        nonlocal waited
        async for reader, writer in opened_from(opener, source,
                                                lambda: time.monotonic() < until, counts):
            try:
                while time.monotonic() < until:
                    if every[1] > 0:
                        asked = time.monotonic()
                        writer.write(request)
                        if not await reader.read(4096):
                            break
                        counts["answered"] += 1
                        waited += time.monotonic() - asked
                        try:
                            # The server's close ends the wait early.
                            if not await asyncio.wait_for(reader.read(4096),
                                                          random.uniform(*every)):
                                break
                        except asyncio.TimeoutError:
                            pass
                    elif not await reader.read(4096):
                        break
            except OSError:
                pass
            writer.close()

    def ended():
        # Loops whose cancel is lost see it at their next turn.
        nonlocal until
        until = time.monotonic()

    await run_for(seconds, loops(hold, sources, per_source),
                  lambda: dict(counts, waited_ms=round(1000 * waited)), ended)


def reply_heads(tail, data):
    """How many reply heads end in DATA, read after TAIL (what the last call
    kept), and what to keep for the next: a head ends at its blank line (a
    hello's JSON body holds none), and one may straddle two reads."""
    seen = tail + data
    return seen.count(b"\r\n\r\n"), (seen[-3:] if not seen.endswith(b"\r\n\r\n") else b"")


async def pipeline(host, port, sources, per_source, count, seconds):
    # One buffer for every connection: the transport keeps only what the
    # kernel has not taken yet.
    requests = f"GET /lan/hello HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode() * count
    counts = {"opened": 0, "answered": 0}
    running = True

    def opener(source):
        return open_from(host, port, source)

    async def hold(source):
        async for reader, writer in opened_from(opener, source, lambda: running, counts):
            writer.write(requests)
            left, tail = count, b""
            try:
                while left > 0:
                    data = await reader.read(65536)
                    if not data:
                        break
                    got, tail = reply_heads(tail, data)
                    left -= got
                    counts["answered"] += got
            except OSError:
                pass
            writer.close()

    def ended():
        nonlocal running
        running = False

    await run_for(seconds, loops(hold, sources, per_source), lambda: counts, ended)


TRICKLE_SECONDS = 0.02


async def reset(host, port, sources, per_source, how, after, seconds):
    request = f"GET /lan/hello HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode()
    unfinished = request[:-2]
    counts = {"opened": 0, "ended": 0}
    running = True

    def opener(source):
        return open_from(host, port, source)

    async def send(writer):
        if how == "header":
            writer.write(unfinished)
            await asyncio.sleep(after)
            return
        for i in range(len(request) - 1):
            writer.write(request[i:i + 1])
            await asyncio.sleep(TRICKLE_SECONDS)
        await asyncio.sleep(after)

    async def server_end(reader):
        try:
            await reader.read(4096)
        except OSError:
            pass

    async def hold(source):
        async for reader, writer in opened_from(opener, source, lambda: running, counts):
            sending = asyncio.ensure_future(send(writer))
            closing = asyncio.ensure_future(server_end(reader))
            try:
                await asyncio.wait([sending, closing], timeout=after,
                                   return_when=asyncio.FIRST_COMPLETED)
                if closing.done():
                    counts["ended"] += 1
            finally:
                sending.cancel()
                closing.cancel()
            sock = writer.get_extra_info("socket")
            if sock is not None:
                linger_zero(sock)
            writer.transport.abort()

    def stopped():
        nonlocal running
        running = False

    await run_for(seconds, loops(hold, sources, per_source), lambda: counts, stopped)


URGENT_REOPEN_SECONDS = 0.01
URGENT_PROBES = 2
URGENT_PROBE_SECONDS = 3
URGENT_PROBE_PAUSE = 0.2


async def status_line(loop, sock):
    """The first line the server sends on SOCK; None when it closes first."""
    got = b""
    while b"\r\n" not in got:
        data = await loop.sock_recv(sock, 4096)
        if not data:
            return None
        got += data
    return got.split(b"\r\n", 1)[0].decode(errors="replace")


async def urgent(host, port, sources, per_source, seconds):
    counts = {"opened": 0, "ended": 0, "probed": 0, "in_line": 0, "dropped": 0, "statuses": {}}
    running = True
    loop = asyncio.get_running_loop()
    request = f"GET /lan/hello HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode()

    def opener(source):
        return socket_from(host, port, source)

    async def hold(source):
        async for sock in opened_from(opener, source, lambda: running, counts):
            try:
                # Counted by the kernel at once; read only where the server
                # takes urgent bytes in line.
                sock.send(b"x", socket.MSG_OOB)
                # Whatever the server answers, until it closes.
                while await loop.sock_recv(sock, 4096):
                    pass
            except OSError:
                pass
            counts["ended"] += 1
            sock.close()
            await asyncio.sleep(URGENT_REOPEN_SECONDS)

    async def probe(first):
        turn = first
        while running:
            sock = await socket_from(host, port, sources[turn % len(sources)])
            turn += URGENT_PROBES
            if sock is None:
                continue
            counts["probed"] += 1
            try:
                sock.send(request[:1], socket.MSG_OOB)
                await loop.sock_sendall(sock, request[1:])
                status = await asyncio.wait_for(status_line(loop, sock), URGENT_PROBE_SECONDS)
            except (OSError, asyncio.TimeoutError):
                status = None
            sock.close()
            if status is not None and status.split(" ")[1:2] == ["200"]:
                counts["in_line"] += 1
            elif status is not None:
                counts["dropped"] += 1
                counts["statuses"][status] = counts["statuses"].get(status, 0) + 1
            await asyncio.sleep(URGENT_PROBE_PAUSE)

    def stopped():
        nonlocal running
        running = False

    probes = [probe(k) for k in range(URGENT_PROBES)]
    await run_for(seconds, loops(hold, sources, per_source) + probes, lambda: counts, stopped)


UNREAD_RECEIVE_BUFFER = 1024


class Ends:
    """Tells when the server ends a socket, without reading it: an epoll set
    of our own asks only for hang-ups and errors (reply bytes coming in do
    not wake it), and the event loop watches that set."""

    def __init__(self):
        self.loop = asyncio.get_running_loop()
        self.epoll = select.epoll()
        self.waiting = {}
        self.loop.add_reader(self.epoll.fileno(), self._woken)

    def watch(self, sock):
        """A future done once the server has ended SOCK."""
        ended = self.loop.create_future()
        self.waiting[sock.fileno()] = ended
        self.epoll.register(sock.fileno(), select.EPOLLRDHUP)
        return ended

    def forget(self, sock):
        self._drop(sock.fileno())

    def _drop(self, fd):
        self.waiting.pop(fd, None)
        try:
            self.epoll.unregister(fd)
        except (OSError, KeyError):
            pass

    def _woken(self):
        for fd, _ in self.epoll.poll(0):
            ended = self.waiting.get(fd)
            # Hang-ups and errors stay raised: each is told once.
            self._drop(fd)
            if ended and not ended.done():
                ended.set_result(None)


async def unread(host, port, sources, per_source, path, count, after, seconds):
    requests = f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode() * count
    counts = {"opened": 0, "ended": 0, "replying": 0}
    running = True
    loop = asyncio.get_running_loop()
    ends = Ends()

    def opener(source):
        return socket_from(host, port, source, receive_buffer=UNREAD_RECEIVE_BUFFER)

    def note_end(sock):
        # Looked at without reading: whether reply bytes wait in the receive
        # buffer.
        try:
            waiting = struct.unpack("i", fcntl.ioctl(sock, termios.FIONREAD, b"\0" * 4))[0]
        except OSError:
            return
        counts["replying"] += waiting > 0

    async def hold(source):
        async for sock in opened_from(opener, source, lambda: running, counts):
            started = time.monotonic()
            ended = ends.watch(sock)
            try:
                sending = loop.sock_sendall(sock, requests)
                await asyncio.wait_for(sending, after)
            except (OSError, asyncio.TimeoutError):
                pass
            left = after - (time.monotonic() - started)
            if left > 0 and not ended.done():
                await asyncio.wait([ended], timeout=left)
            if ended.done():
                counts["ended"] += 1
            else:
                note_end(sock)
            ends.forget(sock)
            linger_zero(sock)
            sock.close()

    def stopped():
        nonlocal running
        running = False

    await run_for(seconds, loops(hold, sources, per_source), lambda: counts, stopped)


class Asking(asyncio.Protocol):
    """One connection of the asking flood, driven by the loop's callbacks
    (a stream's coroutine per read and write would cost the flood the rate it
    is after). OVER is done once it has ended, reset by us or ended by the
    server."""

    def __init__(self, loop, request, ahead, every, after, counts):
        self.loop, self.request, self.ahead, self.every, self.after = (
            loop, request, ahead, every, after)
        self.counts = counts
        self.over = loop.create_future()
        self.answered, self.tail = 0, b""
        self.transport, self.timers = None, []

    def connection_made(self, transport):
        self.transport = transport
        transport.write(self.request * self.ahead)
        self.timers = [self.loop.call_later(self.after, self.reset)]
        if self.every:
            self.timers.append(self.loop.call_later(self.every, self.pace))

    def pace(self):
        self.transport.write(self.request)
        self.timers[1] = self.loop.call_later(self.every, self.pace)

    def data_received(self, data):
        got, self.tail = reply_heads(self.tail, data)
        self.answered += got
        self.counts["answered"] += got
        if got and not self.every:
            self.transport.write(self.request * got)

    def reset(self):
        linger_zero(self.transport.get_extra_info("socket"))
        self.transport.abort()
        self.end(by_server=False)

    def connection_lost(self, exc):
        self.end(by_server=True)

    def end(self, by_server):
        for timer in self.timers:
            timer.cancel()
        if self.over.done():
            return
        if by_server:
            self.counts["ended" if self.answered else "refused"] += 1
        self.over.set_result(None)


async def asking(host, port, sources, per_source, ahead, every, after, delay, seconds):
    request = f"GET /lan/hello HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode()
    counts = {"opened": 0, "answered": 0, "refused": 0, "ended": 0}
    running = True
    loop = asyncio.get_running_loop()

    async def opener(source):
        conn = Asking(loop, request, ahead, every, after, counts)
        try:
            await loop.create_connection(lambda: conn, host, port, local_addr=(source, 0))
            return conn
        except OSError:
            await asyncio.sleep(delay)
            return None

    async def hold(source):
        async for conn in opened_from(opener, source, lambda: running, counts):
            await conn.over
            await asyncio.sleep(delay)

    def stopped():
        nonlocal running
        running = False

    await run_for(seconds, loops(hold, sources, per_source), lambda: counts, stopped)


async def run_for(seconds, loops, counts, ended=lambda: None):
    """Runs LOOPS until SECONDS have passed or standard input closes, printing
    COUNTS() about once a second; then calls ENDED, cancels them and ends the
    process."""

    async def report():
        while True:
            print(json.dumps(counts()), flush=True)
            await asyncio.sleep(1)

    async def stdin_closed():
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, sys.stdin.read)

    tasks = [asyncio.ensure_future(c) for c in loops]
    tasks.append(asyncio.ensure_future(report()))
    closed = asyncio.ensure_future(stdin_closed())
    await asyncio.wait([closed, asyncio.ensure_future(asyncio.sleep(seconds))],
                       return_when=asyncio.FIRST_COMPLETED)
    ended()
    for t in tasks:
        t.cancel()
    # A cancel that meets a wait_for just as it completes is lost (before
    # Python 3.12), and that loop goes on until it sees the time is up; what
    # still runs after a moment ends with the process.
    await asyncio.wait(tasks, timeout=2)
    os._exit(0)


def main():
    if sys.argv[1] == "flood":
        host, port, sources, per, every, seconds = sys.argv[2:8]
        low, _, high = every.partition("-")
        asyncio.run(flood(host, int(port), json.loads(sources), int(per),
                          (float(low), float(high or low)), float(seconds)))
    elif sys.argv[1] == "pipeline":
        host, port, sources, per, count, seconds = sys.argv[2:8]
        asyncio.run(pipeline(host, int(port), json.loads(sources), int(per), int(count),
                             float(seconds)))
    elif sys.argv[1] == "reset":
        host, port, sources, per, how, after, seconds = sys.argv[2:9]
        if how not in ("header", "trickle"):
            sys.exit("unknown way " + how)
        asyncio.run(reset(host, int(port), json.loads(sources), int(per), how, float(after),
                          float(seconds)))
    elif sys.argv[1] == "urgent":
        host, port, sources, per, seconds = sys.argv[2:7]
        asyncio.run(urgent(host, int(port), json.loads(sources), int(per), float(seconds)))
    elif sys.argv[1] == "unread":
        host, port, sources, per, path, count, after, seconds = sys.argv[2:10]
        asyncio.run(unread(host, int(port), json.loads(sources), int(per), path, int(count),
                           float(after), float(seconds)))
    elif sys.argv[1] == "asking":
        host, port, sources, per, ahead, every_ms, after, delay_ms, seconds = sys.argv[2:11]
        asyncio.run(asking(host, int(port), json.loads(sources), int(per), int(ahead),
                           float(every_ms) / 1000, float(after), float(delay_ms) / 1000,
                           float(seconds)))
    else:
        sys.exit("unknown command " + sys.argv[1])


if __name__ == "__main__":
    main()
