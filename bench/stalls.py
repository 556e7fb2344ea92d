#!/usr/bin/env python3
"""What kept-alive devices see while other requests wait on the database:

  stalls.py PORT TOKEN DATABASE_URL K [DEVICES] [HOLD]

DEVICES kept-alive connections (default 36) each poll GET /api/employees/me
(or /api/health, every other one) every 20 ms. Meanwhile another session
holds a lock on `customers` for HOLD seconds (default 4) and K clerk
requests (GET /api/customers?limit=1) on connections of their own wait on
it. Prints the devices' worst wait, how many devices waited over 100 ms,
how many of their answers were not 200, and the clerk requests' waits and
answers. Only 127.0.0.1 is contacted.
"""
import asyncio
import subprocess
import sys
import time

HOST = "127.0.0.1"


async def request(reader, writer, path, token):
    writer.write(f"GET {path} HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer {token}\r\n\r\n".encode())
    await writer.drain()
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    if length:
        await reader.readexactly(length)
    return status


async def device(i, port, token, until, worst, refused):
    reader, writer = await asyncio.open_connection(HOST, port)
    path = "/api/health" if i % 2 else "/api/employees/me"
    while time.monotonic() < until:
        t = time.monotonic()
        try:
            status = await request(reader, writer, path, token)
        except (asyncio.IncompleteReadError, ConnectionError):
            status = 0
        worst[i] = max(worst[i], time.monotonic() - t)
        if status != 200:  # a 503 closes the connection: open another
            refused[i] += 1
            writer.close()
            reader, writer = await asyncio.open_connection(HOST, port)
        await asyncio.sleep(0.02)
    writer.close()


async def clerk(port, token, out):
    reader, writer = await asyncio.open_connection(HOST, port)
    t = time.monotonic()
    try:
        status = await request(reader, writer, "/api/customers?limit=1", token)
    except (asyncio.IncompleteReadError, ConnectionError):
        status = 0
    out.append((time.monotonic() - t, status))
    writer.close()


async def main():
    port, token, url, k = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
    devices = int(sys.argv[5]) if len(sys.argv) > 5 else 36
    hold = float(sys.argv[6]) if len(sys.argv) > 6 else 4.0
    until = time.monotonic() + hold + 2.0
    worst = [0.0] * devices
    refused = [0] * devices
    polls = [asyncio.create_task(device(i, port, token, until, worst, refused)) for i in range(devices)]
    await asyncio.sleep(0.5)
    worst[:] = [0.0] * devices  # from here on
    refused[:] = [0] * devices
    lock = subprocess.Popen(["psql", "-q", url, "-c",
                             f"BEGIN; LOCK TABLE customers IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep({hold}); COMMIT;"],
                            stdout=subprocess.DEVNULL)
    await asyncio.sleep(0.3)
    answers = []
    clerks = [asyncio.create_task(clerk(port, token, answers)) for _ in range(k)]
    await asyncio.gather(*polls)
    await asyncio.gather(*clerks)
    lock.wait()
    waits = sorted(a[0] for a in answers)
    statuses = {}
    for _, s in answers:
        statuses[s] = statuses.get(s, 0) + 1
    print(f"K={k} devices={devices}: devices' worst wait {max(worst) * 1000:.1f} ms, "
          f"{sum(w > 0.1 for w in worst)} of {devices} over 100 ms, {sum(refused)} answers not 200; "
          f"clerk requests waited {waits[0]:.2f}-{waits[-1]:.2f} s, answers {statuses}")


asyncio.run(main())
