#!/usr/bin/env python3
"""Runs N copies of one request at once and reports what they cost the
service: wall time, bytes, peak RSS while they ran and RSS a moment after.

  load.py service PORT PID N TARGET [AUTH]   each request read to its end
  load.py unread  PORT PID N TARGET [AUTH]   clients that send the request and
                                             never read, held UNREAD_HOLD seconds
                                             (8; past the service's write time-out)
  load.py client  N CMD...                   the baseline: N copies of a native
                                             client command at once (time only)

Prints one line: seconds peak_rss_kib after_rss_kib bytes_per_request.
"""
import base64
import os
import socket
import subprocess
import sys
import threading
import time

UNREAD_HOLD = float(os.environ.get("UNREAD_HOLD", "8"))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Sampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.done = pid, 0, False

    def run(self):
        while not self.done:
            self.peak = max(self.peak, rss_kib(self.pid))
            time.sleep(0.01)


def request(port, target, auth):
    head = f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
    if auth:
        head += "Authorization: Basic " + base64.b64encode(auth.encode()).decode() + "\r\n"
    return (head + "\r\n").encode()


def fetch(port, target, auth, out, i):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request(port, target, auth))
    n = 0
    first = b""
    while True:
        b = s.recv(1 << 20)
        if not b:
            break
        if len(first) < 64:
            first += b[:64]
        n += len(b)
    s.close()
    if not first.startswith(b"HTTP/1.1 200"):
        sys.exit(f"request {i} answered {first[:40]!r}")
    out[i] = n


def unread(port, target, auth, out, i):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
    s.connect(("127.0.0.1", port))
    s.sendall(request(port, target, auth))
    # Never read. With this side's window full the service's end of the
    # connection cannot be seen from here: hold it past the service's write
    # time-out (UNREAD_HOLD seconds), then drop it.
    time.sleep(UNREAD_HOLD)
    out[i] = 0
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    s.close()


def main():
    mode = sys.argv[1]
    if mode == "client":
        n, cmd = int(sys.argv[2]), sys.argv[3:]
        start = time.monotonic()
        procs = [subprocess.Popen(cmd, stdout=subprocess.DEVNULL) for _ in range(n)]
        for p in procs:
            if p.wait() != 0:
                sys.exit("the native client failed")
        print(f"{time.monotonic() - start:.2f} 0 0 0")
        return
    port, pid, n, target = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    auth = sys.argv[6] if len(sys.argv) > 6 else ""
    sampler = Sampler(pid)
    sampler.start()
    out = [0] * n
    work = fetch if mode == "service" else unread
    threads = [threading.Thread(target=work, args=(port, target, auth, out, i)) for i in range(n)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.monotonic() - start
    time.sleep(1.0)
    sampler.done = True
    sampler.join()
    print(f"{took:.2f} {sampler.peak} {rss_kib(pid)} {max(out)}")


main()
