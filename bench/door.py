#!/usr/bin/env python3
"""Who holds the bodies budget: a flood of heads that keep their places
while the staff (or the Hub's owner) work, measured quiet and then under it.

  door.py shop-stranger PORT AUTH_A AUTH_B LOAN_BODY SECONDS
  door.py shop-clerk    PORT AUTH_A AUTH_B LOAN_BODY SECONDS FLOOD_AUTH ITEM
  door.py hub           PORT LOCAL_PORT SECONDS

shop-stranger: 700 connections from 127.0.0.2, no token, each
  POST /api/settings/setup declaring 65536 bytes (and 40 each of 8192, 1024,
  128 and 16 bytes, to fill what those leave) and sending one byte, then
  one more byte every 5 s; one that is refused or cut opens again at the
  next of those.
shop-clerk: one signed-in clerk (FLOOD_AUTH) holds 42 photo uploads on item
  ITEM declaring 2 MiB each, and as many of 300 KiB as it is given (at most
  100; then 40 each of 16 KiB, 1 KiB and 128 bytes), trickling as above.
hub: 74 made-up pushes (X-QX-Node n<i>, timestamp 1, nonce abc, signature
  zz) on PORT from 127.0.0.2: one declaring 32 MiB and 73 of 174,000 bytes
  (then 40 each of 16,000, 1,000 and 50 bytes), trickling as above.

Measured, SECONDS quiet and SECONDS under the flood (5 s after it began):
on the shop one clerk (AUTH_A) opening loans (LOAN_BODY) and another
(AUTH_B) adding customers, each one request after another on a connection
of its own; on the Hub the owner signing in on the local console
(LOCAL_PORT), one after another. Prints one line of key=value pairs:
served fractions and p99 (ms) quiet and under the flood, and what the flood
held at its end. Everything stops by itself: the flood with the run, each
request within 30 s.
"""
import resource
import socket
import sys
import threading
import time

TRICKLE_S = 5.0
REQUEST_TIMEOUT = 30.0


def filler(head_of, sizes):
    """40 heads of each size: what a flood adds to fill what its large
    heads left."""
    return [head_of(n) for n in sizes for _ in range(40)]


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))


def request_bytes(method, path, headers, body):
    head = f"{method} {path} HTTP/1.1\r\nHost: bench\r\n"
    for k, v in headers:
        head += f"{k}: {v}\r\n"
    head += f"Content-Length: {len(body)}\r\n\r\n"
    return head.encode() + body


def read_status(sock):
    """Reads one answer (head and Content-Length body); its status or 0."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return 0
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        k, _, v = line.partition(":")
        if k.strip().lower() == "content-length":
            length = int(v.strip())
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return status


class Flood:
    """Heads that keep their places, trickling a byte every TRICKLE_S; a
    connection refused or cut is opened again at the next trickle, until
    stop()."""

    def __init__(self, port, source, heads):
        self.port, self.source, self.heads = port, source, heads
        self.conns = [None] * len(heads)
        self.stopping = threading.Event()
        self.opened = 0
        self.thread = threading.Thread(target=self.run, daemon=True)

    def open(self, i):
        try:
            s = socket.socket()
            s.bind((self.source, 0))
            s.settimeout(2)
            s.connect(("127.0.0.1", self.port))
            s.sendall(self.heads[i] + b"x")
            s.setblocking(False)
            self.conns[i] = s
            self.opened += 1
        except OSError:
            self.conns[i] = None

    def alive(self, s):
        try:
            if s.recv(1, socket.MSG_PEEK):
                return False  # an answer: refused or cut
            return False  # closed
        except BlockingIOError:
            return True
        except OSError:
            return False

    def run(self):
        for i in range(len(self.heads)):
            self.open(i)
        last = time.monotonic()
        while not self.stopping.wait(0.2):
            trickle = time.monotonic() - last >= TRICKLE_S
            if trickle:
                last = time.monotonic()
            for i, s in enumerate(self.conns):
                if self.stopping.is_set():
                    break
                if s is not None and self.alive(s):
                    if trickle:
                        try:
                            s.send(b"x")
                        except OSError:
                            pass
                    continue
                if s is not None:
                    s.close()
                    self.conns[i] = None
                if trickle:
                    self.open(i)

    def held(self):
        return sum(1 for s in self.conns if s is not None and self.alive(s))

    def start(self):
        self.thread.start()

    def stop(self):
        self.stopping.set()
        self.thread.join()
        for s in self.conns:
            if s is not None:
                s.close()


def worker(port, make_request, seconds, out):
    """One request after another on a kept-alive connection (opened again
    after any answer that closes it); (status, ms) of each into `out`."""
    end = time.monotonic() + seconds
    sock = None
    while time.monotonic() < end:
        try:
            if sock is None:
                sock = socket.create_connection(("127.0.0.1", port), timeout=REQUEST_TIMEOUT)
            t = time.monotonic()
            sock.sendall(make_request())
            status = read_status(sock)
            out.append((status, (time.monotonic() - t) * 1000))
            if status != 200:
                sock.close()
                sock = None
        except OSError:
            out.append((0, REQUEST_TIMEOUT * 1000))
            if sock is not None:
                sock.close()
            sock = None
    if sock is not None:
        sock.close()


def measure(port, makers, seconds):
    outs = [[] for _ in makers]
    threads = [threading.Thread(target=worker, args=(port, m, seconds, o)) for m, o in zip(makers, outs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return outs


def summary(samples):
    if not samples:
        return "0/0", "-"
    ok = sorted(ms for status, ms in samples if status == 200)
    p99 = ok[min(len(ok) - 1, int(len(ok) * 0.99))] if ok else float("nan")
    return f"{len(ok)}/{len(samples)}", f"{p99:.1f}"


def main():
    raise_fd_limit()
    mode = sys.argv[1]
    if mode in ("shop-stranger", "shop-clerk"):
        port, auth_a, auth_b, loan, seconds = (int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5].encode(),
                                               float(sys.argv[6]))
        json = [("Content-Type", "application/json")]
        names = iter(range(10**9))

        def loans():
            return request_bytes("POST", "/api/loans", json + [("Authorization", auth_a.split(": ", 1)[1])], loan)

        def customers():
            body = f'{{"first_name": "Door", "last_name": "Bench{next(names)}"}}'.encode()
            return request_bytes("POST", "/api/customers", json + [("Authorization", auth_b.split(": ", 1)[1])], body)

        makers, labels = [loans, customers], ["loans", "customers"]
        if mode == "shop-stranger":
            head = (b"POST /api/settings/setup HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
                    b"Content-Length: 65536\r\n\r\n")
            heads = [head] * 700 + filler(lambda n: head.replace(b"65536", str(n).encode()), [8192, 1024, 128, 16])
        else:
            flood_auth, item = sys.argv[7].split(": ", 1)[1], sys.argv[8]

            def upload(length):
                return (f"POST /api/items/{item}/photos HTTP/1.1\r\nHost: bench\r\nAuthorization: {flood_auth}\r\n"
                        f"Content-Type: multipart/form-data; boundary=b\r\nContent-Length: {length}\r\n\r\n").encode()

            heads = [upload(2 << 20)] * 42 + [upload(300 << 10)] * 100 + filler(upload, [16 << 10, 1024, 128])
        flood = Flood(port, "127.0.0.2", heads)
    else:
        port, local, seconds = int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
        body = b'{"username": "owner", "password": "a good password"}'

        def login():
            return request_bytes("POST", "/api/hub/login", [("Content-Type", "application/json")], body)

        makers, labels = [login], ["owner_signins"]
        port_measured = local

        def push(i, length):
            return (f"POST /api/link/push HTTP/1.1\r\nHost: bench\r\nX-QX-Node: n{i}\r\nX-QX-Timestamp: 1\r\n"
                    f"X-QX-Nonce: abc\r\nX-QX-Signature: zz\r\nContent-Length: {length}\r\n\r\n").encode()

        heads = [push(0, 32 << 20)] + [push(i, 174000) for i in range(1, 74)]
        heads += filler(lambda n: push(100 + n, n), [16000, 1000, 50])
        flood = Flood(port, "127.0.0.2", heads)
    measured = port if mode != "hub" else port_measured

    quiet = measure(measured, makers, seconds)
    flood.start()
    time.sleep(5)
    loud = measure(measured, makers, seconds)
    held = flood.held()
    opened = flood.opened
    flood.stop()
    fields = []
    for label, q, l in zip(labels, quiet, loud):
        qs, qp = summary(q)
        ls, lp = summary(l)
        fields += [f"{label}_quiet={qs}", f"{label}_quiet_p99={qp}", f"{label}_flood={ls}", f"{label}_flood_p99={lp}"]
    fields += [f"flood_held={held}/{len(heads)}", f"flood_opened={opened}"]
    print(" ".join(fields))


if __name__ == "__main__":
    main()
