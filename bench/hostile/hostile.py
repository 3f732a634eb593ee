#!/usr/bin/env python3
"""Hostile clients against the service on 127.0.0.1, with its RSS sampled.

  hostile.py PORT PID N_SLOW N_LARGE N_UNREAD HOLD_SECONDS

Three loads, one after the other, each held for HOLD_SECONDS and then
dropped (all its connections closed), with a pause to see what memory comes
back. For each: the peak RSS, the RSS at the end of the hold, how many of
its connections the service still holds then, and the RSS after the pause.

  slow-body    N_SLOW connections POST 1 MiB (within every body limit) to the
               open call-back route, send all but 48 KiB of it, then trickle
               one byte every 5 s.
  large-body   N_LARGE connections POST a 60 MB body to the read import
               without credentials, send as much of it as the service takes
               within 20 s in all, then stall.
  unread-reply N_UNREAD connections ask the open meter list (a reply larger
               than the socket buffers hold), one after the other, and
               never read.

Only loopback, only the given counts, every wait bounded: the script ends
after about 3 × (HOLD_SECONDS + 25) seconds and the time the service takes
for N_UNREAD meter lists one after the other.
"""
import os
import select
import socket
import sys
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Sampler:
    def __init__(self, pid):
        self.pid = pid
        self.peak = 0

    def sample(self):
        v = rss_kib(self.pid)
        self.peak = max(self.peak, v)
        return v


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.setblocking(False)
    return s


def send_some(s, data):
    """Sends what the socket takes now; returns the bytes sent, or -1 once the service has closed."""
    try:
        return s.send(data)
    except BlockingIOError:
        return 0
    except OSError:
        return -1


def fds(pid):
    """Descriptors the service holds."""
    return len(os.listdir(f"/proc/{pid}/fd"))


def held(port):
    """Connections to the port that the service still holds open (a socket
    it has closed and the kernel still finishes, or any in LISTEN, is not)."""
    n = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            cols = line.split()
            local, state, inode = cols[1], cols[3], cols[9]
            if int(local.split(":")[1], 16) == port and state != "0A" and inode != "0":
                n += 1
    return n


def hold(seconds, sampler, tick=None):
    end = time.monotonic() + seconds
    nxt = time.monotonic()
    while time.monotonic() < end:
        if tick and time.monotonic() >= nxt:
            tick()
            nxt = time.monotonic() + 5
        sampler.sample()
        time.sleep(1)


def drop(socks, sampler, pause=20):
    for s in socks:
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")  # reset
        except OSError:
            pass
        s.close()
    for _ in range(pause):
        sampler.sample()
        time.sleep(1)
    return rss_kib(sampler.pid)


def slow_body(port, n, hold_s, sampler):
    total = 1 << 20
    head = (f"POST /meters/ami-control/callback HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
            f"Content-Length: {total}\r\n\r\n").encode()
    first = b"x" * (total - (48 << 10))
    socks = []
    for _ in range(n):
        s = connect(port)
        s.setblocking(True)
        s.settimeout(5)
        try:
            s.sendall(head + first)
        except OSError:
            pass
        s.setblocking(False)
        socks.append(s)
    def trickle():
        for s in socks:
            send_some(s, b"x")
    hold(hold_s, sampler, trickle)
    return socks


def large_body(port, n, hold_s, sampler):
    total = 60_000_000
    head = (f"POST /meters/reads/insert?portal=demo&source=bench&format=csv HTTP/1.1\r\nHost: h\r\n"
            f"Content-Type: text/csv\r\nContent-Length: {total}\r\n\r\n").encode()
    chunk = b"x" * (1 << 20)
    socks, sent, done = [], [], []
    for _ in range(n):
        s = connect(port)
        s.send(head)
        socks.append(s)
        sent.append(0)
        done.append(False)
    end = time.monotonic() + 20
    limit = total - (4 << 20)  # never the whole body
    while time.monotonic() < end and not all(done):
        _, w, _ = select.select([], [s for s, d in zip(socks, done) if not d], [], 0.5)
        for s in w:
            i = socks.index(s)
            k = send_some(s, chunk[: min(len(chunk), limit - sent[i])])
            if k < 0:
                done[i] = True
            else:
                sent[i] += k
                done[i] = sent[i] >= limit
        sampler.sample()
    hold(hold_s, sampler)
    return socks, sum(sent)


def unread_reply(port, n, hold_s, sampler):
    """One request at a time (each opened once the previous reply has begun
    to arrive), so that what stays is the replies left unread, not the
    handlers' work on them."""
    req = b"GET /meters/get-meters?portal=demo HTTP/1.1\r\nHost: h\r\n\r\n"
    socks = []
    for _ in range(n):
        s = connect(port)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.send(req)
        select.select([s], [], [], 60)
        sampler.sample()
        socks.append(s)
    hold(hold_s, sampler)  # the replies are not read
    return socks


def finish(name, n, port, pid, sm, socks, note=""):
    """At the end of a hold: RSS, and how many of the connections the service
    still holds; then all are dropped."""
    at_end, still = rss_kib(pid), held(port)
    after = drop(socks, sm)
    return (name, n, sm.peak, at_end, still, after, note)


def main():
    port, pid, n_slow, n_large, n_unread, hold_s = (int(a) for a in sys.argv[1:7])
    print(f"rss at start: {rss_kib(pid) / 1024:.1f} MiB, {fds(pid)} descriptors", flush=True)
    rows = []

    sm = Sampler(pid)
    socks = slow_body(port, n_slow, hold_s, sm)
    rows.append(finish("slow-body", n_slow, port, pid, sm, socks))

    sm = Sampler(pid)
    socks, taken = large_body(port, n_large, hold_s, sm)
    rows.append(finish("large-body", n_large, port, pid, sm, socks, f"{taken / 1e6:.0f} MB of bodies taken in"))

    sm = Sampler(pid)
    socks = unread_reply(port, n_unread, hold_s, sm)
    rows.append(finish("unread-reply", n_unread, port, pid, sm, socks))

    print(f"{'load':<13} {'conns':>5} {'peak MiB':>9} {'at end MiB':>11} {'still held':>10} {'after MiB':>10}  note")
    for name, n, peak, at_end, still, after, note in rows:
        print(f"{name:<13} {n:>5} {peak / 1024:>9.1f} {at_end / 1024:>11.1f} {still:>10} {after / 1024:>10.1f}  {note}")


if __name__ == "__main__":
    main()
