#!/usr/bin/env python3
"""Two cases against a local server, each for a bounded time.

  heavy_shares.py readers PORT SECONDS OWNER ADMIN MANAGER BACKUP_FILE CLERK...

Slow readers against the exports and the backup download of a manager, an
admin and the owner. First, quiet, from a process of their own (as their
later attempts): the manager's GET /api/audit/export.csv, the admin's GET
/api/transactions/export.csv and the owner's GET
/api/backups/download/BACKUP_FILE, five times each, read at full speed; the
median of five is its quiet time. Then for SECONDS: each clerk (an
associate) keeps 4 connections on GET /api/transactions/export.csv, every
one read at 25 KB/s with a small receive buffer, asking again 0.5 s after
any 503 and whenever an answer ends; once all are reading (their files
written, or 60 s; with HEAVY_SHARES_FROM_START=1, 2 s after they begin),
every 2 s, the manager, the admin and the owner each try
theirs once more, one after another. An attempt is served whole when it is
answered 200 with its whole length, and counts as within 2x when that took
at most twice its quiet time. Prints one line:

  "owner W/S/T R manager W/S/T R admin W/S/T R slow SERVED 503s told M X"

where W of T were served within 2x, S served whole at all, R is the
slowest whole attempt's time over its quiet time, and M and X the median
and the largest Retry-After (s) told with the slow readers' 503s of the
line ("being written").

  heavy_shares.py productions PORT ROUNDS MANAGER1 MANAGER2 THIRD

A large shop's exports being written with a third person waiting: each
round, the two managers ask for 2 whole transaction exports each at once
(read at full speed), and THIRD one more a second later; the round ends
when all five have. Prints one line:

  "third S/R W first S/F refused N"

where S of the third's are served whole, W is the slowest of them in
seconds, S/F the managers' whole exports and N the 503s of all.

  heavy_shares.py closed PORT TRIES MANAGER CLOSER...

Closed asks beside a manager's export: first the manager's GET
/api/transactions/export.csv alone, read at full speed, three times (the
median is its quiet time); then each CLOSER sends two asks for the same
export and closes both connections at once (the first of each pair with an
orderly close, the second with a reset), again every 5 s, while the manager
asks TRIES times, one after another, 1 s apart. Prints one line:

  "manager W/S/T R closed N"

where W of the manager's T were served whole within 2x of the quiet time,
S served whole at all, R is the slowest whole one over the quiet time and N
the closed asks sent.

The arguments after PORT are "Authorization: Bearer ..." header lines. Only
127.0.0.1 is ever contacted.
"""
import asyncio
import multiprocessing
import os
import socket
import statistics
import struct
import sys
import time

HOST = "127.0.0.1"
# A file each attempt of the readers case is added to, when set.
TRACE = os.environ.get("HEAVY_SHARES_TRACE")
# The readers case's attempts begin 2 s after the slow readers do, when set.
FROM_START = os.environ.get("HEAVY_SHARES_FROM_START") == "1"
RATE = 25000


def head(path: str, auth: str) -> bytes:
    return f"GET {path} HTTP/1.1\r\nHost: bench\r\n{auth}\r\nConnection: close\r\n\r\n".encode()


async def read_head(reader: asyncio.StreamReader):
    raw = await reader.readuntil(b"\r\n\r\n")
    lines = raw.decode("latin-1").split("\r\n")
    parts = lines[0].split()
    fields = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            fields[k.strip().lower()] = v.strip()
    return (int(parts[1]) if len(parts) > 1 else 0), fields


async def open_small(port: int):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    s.setblocking(False)
    await asyncio.get_running_loop().sock_connect(s, (HOST, port))
    return await asyncio.open_connection(sock=s, limit=1 << 16)


async def slow(port: int, path: str, auth: str, until: float, counts: dict) -> None:
    loop = asyncio.get_running_loop()
    while loop.time() < until:
        writer = None
        try:
            reader, writer = await open_small(port)
            writer.write(head(path, auth))
            status, fields = await asyncio.wait_for(read_head(reader), until - loop.time())
            if status == 503:
                counts["slow_503"] += 1
                body = await reader.readexactly(int(fields.get("content-length", "0")))
                # The line's refusals (not the places to send's).
                if b"being written" in body and fields.get("retry-after", "").isdigit():
                    counts.told.append(int(fields["retry-after"]))
                writer.close()
                await asyncio.sleep(0.5)
                continue
            counts["slow_served"] += 1
            began, got = loop.time(), 0
            while loop.time() < until:
                owed = int(RATE * (loop.time() - began)) - got
                if owed > 0:
                    piece = await reader.read(owed)
                    if not piece:
                        break
                    got += len(piece)
                await asyncio.sleep(0.1)
            writer.close()
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, ValueError):
            # An ask still waiting when the time is up goes with its
            # connection, as a clerk who gives up.
            if writer:
                writer.close()
            await asyncio.sleep(0.5)


async def read_whole(port: int, path: str, auth: str):
    """(status, declared length or None, bytes read, seconds); status 0 when
    the connection failed"""
    loop = asyncio.get_running_loop()
    began = loop.time()
    try:
        reader, writer = await asyncio.open_connection(HOST, port, limit=1 << 20)
        writer.write(head(path, auth))
        status, fields = await read_head(reader)
        got = 0
        while True:
            piece = await reader.read(1 << 20)
            if not piece:
                break
            got += len(piece)
        writer.close()
        length = fields.get("content-length")
        return status, None if length is None else int(length), got, loop.time() - began
    except (OSError, asyncio.IncompleteReadError, ValueError):
        return 0, None, 0, loop.time() - began


async def fetch(port: int, path: str, auth: str):
    """(whole, seconds)"""
    status, length, got, seconds = await read_whole(port, path, auth)
    return status == 200 and (length is None or length == got), seconds


async def attempts(port: int, tries: dict, ready, reading, readers: int, seconds: float) -> dict:
    """The manager's, the admin's and the owner's attempts, quiet and then
    under the slow readers, in a process of their own so the slow readers'
    client never delays their timing."""
    loop = asyncio.get_running_loop()
    quiet = {}
    for name, (path, auth) in tries.items():
        times = [(await fetch(port, path, auth))[1] for _ in range(5)]
        quiet[name] = statistics.median(times)
    print("quiet " + " ".join(f"{n} {quiet[n]:.2f}s" for n in tries), file=sys.stderr, flush=True)
    ready.set()
    until = loop.time() + seconds
    counts = {name: [0, 0, 0.0, 0] for name in tries}  # within 2x, tried, slowest ratio, whole
    # Once the slow readers' files are written and they read (or 60 s), or
    # with FROM_START while their exports are still being written.
    started = loop.time()
    while not FROM_START and reading.value < readers and loop.time() < started + 60:
        await asyncio.sleep(0.2)
    await asyncio.sleep(2)
    while loop.time() < until:
        for name, (path, auth) in tries.items():
            whole, took = await fetch(port, path, auth)
            if TRACE:
                with open(TRACE, "a") as t:
                    print(f"{time.time():.2f} {name} {took:.3f}s {took / quiet[name]:.2f}x whole={whole}", file=t)
            c = counts[name]
            c[1] += 1
            ratio = took / quiet[name]
            if whole and ratio <= 2:
                c[0] += 1
            if whole:
                c[2] = max(c[2], ratio)
                c[3] += 1
        await asyncio.sleep(2)
    return counts


def attempts_process(port, tries, ready, reading, readers, seconds, out) -> None:
    out.put(asyncio.run(attempts(port, tries, ready, reading, readers, seconds)))


class Shared:
    """The slow readers' counts; `reading` is seen by the attempts' process."""

    def __init__(self, reading) -> None:
        self.counts = {"slow_served": 0, "slow_503": 0}
        self.reading = reading
        self.told = []  # the Retry-After of each 503

    def __getitem__(self, k):
        return self.counts[k]

    def __setitem__(self, k, v):
        self.counts[k] = v
        if k == "slow_served":
            self.reading.value = v


async def readers_case(args) -> None:
    port, seconds = int(args[0]), float(args[1])
    owner, admin, manager, backup = args[2:6]
    clerks = args[6:]
    tries = {
        "owner": (f"/api/backups/download/{backup}", owner),
        "manager": ("/api/audit/export.csv", manager),
        "admin": ("/api/transactions/export.csv", admin),
    }
    loop = asyncio.get_running_loop()
    # Spawned, not forked: a fork would carry this running loop along.
    ctx = multiprocessing.get_context("spawn")
    ready = ctx.Event()
    reading = ctx.Value("i", 0)
    out = ctx.Queue()
    n = 4 * len(clerks)
    child = ctx.Process(target=attempts_process, args=(port, tries, ready, reading, n, seconds, out))
    child.start()
    await loop.run_in_executor(None, ready.wait)
    until = loop.time() + seconds
    counts = Shared(reading)
    readers = [slow(port, "/api/transactions/export.csv", clerk, until, counts)
               for clerk in clerks for _ in range(4)]
    await asyncio.gather(*readers)
    tried = await loop.run_in_executor(None, out.get)
    child.join()
    line = " ".join(f"{n} {tried[n][0]}/{tried[n][3]}/{tried[n][1]} {tried[n][2]:.2f}" for n in tries)
    told = sorted(counts.told) or [0]
    print(f"{line} slow {counts['slow_served']} {counts['slow_503']} told {told[len(told) // 2]} {told[-1]}")


async def fetch_status(port: int, path: str, auth: str):
    """(status, whole, seconds)"""
    status, length, got, seconds = await read_whole(port, path, auth)
    return status, status == 200 and length is not None and length == got, seconds


async def productions_case(args) -> None:
    port, rounds = int(args[0]), int(args[1])
    m1, m2, third = args[2:5]
    path = "/api/transactions/export.csv"
    served = slowest = firsts = refused = 0
    for _ in range(rounds):
        first = [asyncio.create_task(fetch_status(port, path, m)) for m in (m1, m1, m2, m2)]
        await asyncio.sleep(1)
        status, whole, took = await fetch_status(port, path, third)
        refused += status == 503
        if whole:
            served += 1
            slowest = max(slowest, took)
        for f_status, f_whole, _ in await asyncio.gather(*first):
            firsts += f_whole
            refused += f_status == 503
        print(f"round: third {status} whole={whole} {took:.1f}s", file=sys.stderr, flush=True)
    print(f"third {served}/{rounds} {slowest:.1f} first {firsts}/{4 * rounds} refused {refused}")


async def closed_ask(port: int, path: str, auth: str, reset: bool) -> None:
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        await asyncio.get_running_loop().sock_connect(s, (HOST, port))
        s.send(head(path, auth))
        if reset:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    s.close()


async def closed_case(args) -> None:
    port, tries = int(args[0]), int(args[1])
    manager, closers = args[2], args[3:]
    path = "/api/transactions/export.csv"
    loop = asyncio.get_running_loop()
    quiet = statistics.median([(await fetch(port, path, manager))[1] for _ in range(3)])
    print(f"quiet manager {quiet:.2f}s", file=sys.stderr, flush=True)
    sent = 0
    done = asyncio.Event()

    async def closing() -> None:
        nonlocal sent
        while not done.is_set():
            for c in closers:
                for reset in (False, True):
                    await closed_ask(port, path, c, reset)
                    sent += 1
            try:
                await asyncio.wait_for(done.wait(), 5)
            except asyncio.TimeoutError:
                pass

    closer = asyncio.create_task(closing())
    within = whole_count = 0
    slowest = 0.0
    for i in range(tries):
        await asyncio.sleep(1)
        whole, took = await fetch(port, path, manager)
        ratio = took / quiet
        print(f"try {i}: whole={whole} {took:.1f}s {ratio:.2f}x", file=sys.stderr, flush=True)
        if TRACE:
            with open(TRACE, "a") as t:
                print(f"{time.time():.2f} manager {took:.3f}s {ratio:.2f}x whole={whole}", file=t)
        if whole:
            whole_count += 1
            within += ratio <= 2
            slowest = max(slowest, ratio)
    done.set()
    await closer
    print(f"manager {within}/{whole_count}/{tries} {slowest:.2f} closed {sent}")


async def main() -> None:
    case, args = sys.argv[1], sys.argv[2:]
    if case == "readers":
        await readers_case(args)
    elif case == "closed":
        await closed_case(args)
    else:
        await productions_case(args)


if __name__ == "__main__":
    asyncio.run(main())
