#!/usr/bin/env python3
"""Latency of the health check and an authenticated route while idle and
slow clients hold connections, against the same requests with none open.

  idle.py PORT PID AUTH N_IDLE N_SLOW REQUESTS

AUTH is the Authorization header value. Rounds: REQUESTS requests of each
kind on one keep-alive connection, first with no other client (the
baseline), then with N_IDLE idle keep-alive connections (each asked one
health check, then silent) and N_SLOW connections stuck in their headers
open. Prints p50/p99 of each kind in both rounds and the ratio, and the
service's RSS and descriptors with the connections open.
"""
import resource
import socket
import sys
import time

from hostile import fds, rss_kib


def request(s, target, auth):
    head = f"GET {target} HTTP/1.1\r\nHost: h\r\n" + (f"Authorization: {auth}\r\n" if auth else "") + "\r\n"
    t0 = time.perf_counter()
    s.sendall(head.encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += s.recv(65536)
    hdr, _, body = buf.partition(b"\r\n\r\n")
    length = 0
    for line in hdr.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(body) < length:
        body += s.recv(65536)
    status = int(hdr.split(b" ")[1])
    return time.perf_counter() - t0, status


def measure(port, auth, n):
    out = {}
    for name, target, a in (("health-check", "/health-check", None), ("auth-test", "/auth-test", auth),
                            ("units/list", "/units/list", auth)):
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        lat, bad = [], 0
        for _ in range(n):
            t, st = request(s, target, a)
            lat.append(t)
            bad += st != 200
        s.close()
        lat.sort()
        out[name] = (lat[len(lat) // 2] * 1e3, lat[min(len(lat) - 1, int(len(lat) * 0.99))] * 1e3, bad)
    return out


def main():
    port, pid, auth = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    n_idle, n_slow, n = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    base = measure(port, auth, n)
    held = []
    for _ in range(n_idle):
        s = socket.create_connection(("127.0.0.1", port))
        request(s, "/health-check", None)
        held.append(s)
    for _ in range(n_slow):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /auth-test HTTP/1.1\r\nHost: h\r\nAuthorization: Basic ")
        held.append(s)
    rss, nfd = rss_kib(pid), fds(pid)
    loaded = measure(port, auth, n)
    print(f"{n_idle} idle keep-alive + {n_slow} slow-header connections open: service RSS {rss / 1024:.1f} MiB, "
          f"{nfd} descriptors")
    print(f"{'route':<14} {'p50 none':>9} {'p50 open':>9} {'ratio':>6} {'p99 none':>9} {'p99 open':>9} {'ratio':>6} {'non-200':>7}")
    for k in base:
        b50, b99, _ = base[k]
        l50, l99, bad = loaded[k]
        print(f"{k:<14} {b50:>8.3f}m {l50:>8.3f}m {l50 / b50:>6.2f} {b99:>8.3f}m {l99:>8.3f}m {l99 / b99:>6.2f} {bad:>7}")
    for s in held:
        s.close()


if __name__ == "__main__":
    main()
