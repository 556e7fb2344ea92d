#!/usr/bin/env python3
"""One clerk's slow exports against the owner's and a manager's, for a
bounded time, on a local server:

  heavy_shares.py PORT SECONDS CLERK_AUTH OWNER_AUTH MANAGER_AUTH BACKUP_FILE

The clerk (an associate) keeps 8 connections on GET
/api/transactions/export.csv, each read at 25-40 KB/s with a small receive
buffer, asking again 0.5 s after any 503 and whenever an answer ends.
Every 2 s the owner asks for GET /api/backups/download/BACKUP_FILE and a
manager for GET /api/audit/export.csv, each read at full speed. Prints one
line: "owner SERVED/TRIED manager SERVED/TRIED clerk SERVED 503s". The
*_AUTH arguments are "Authorization: Bearer ..." header lines. Only
127.0.0.1 is ever contacted.
"""
import asyncio
import socket
import sys

HOST = "127.0.0.1"


def head(path: str, auth: str) -> bytes:
    return f"GET {path} HTTP/1.1\r\nHost: bench\r\n{auth}\r\nConnection: close\r\n\r\n".encode()


async def status_of(reader: asyncio.StreamReader) -> int:
    line = await reader.readline()
    parts = line.split()
    await reader.readuntil(b"\r\n\r\n")
    return int(parts[1]) if len(parts) > 1 else 0


async def open_small(port: int):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    s.setblocking(False)
    await asyncio.get_running_loop().sock_connect(s, (HOST, port))
    return await asyncio.open_connection(sock=s, limit=1 << 16)


async def clerk(port: int, auth: str, rate: int, until: float, counts: dict) -> None:
    loop = asyncio.get_running_loop()
    while loop.time() < until:
        try:
            reader, writer = await open_small(port)
            writer.write(head("/api/transactions/export.csv", auth))
            status = await asyncio.wait_for(status_of(reader), until - loop.time())
            if status == 503:
                counts["clerk_503"] += 1
                writer.close()
                await asyncio.sleep(0.5)
                continue
            counts["clerk_served"] += 1
            while loop.time() < until:
                got = await reader.read(rate // 10)
                if not got:
                    break
                await asyncio.sleep(0.1)
            writer.close()
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, ValueError):
            await asyncio.sleep(0.5)


async def fetch(port: int, path: str, auth: str) -> bool:
    try:
        reader, writer = await asyncio.open_connection(HOST, port, limit=1 << 20)
        writer.write(head(path, auth))
        status = await status_of(reader)
        while await reader.read(1 << 20):
            pass
        writer.close()
        return status == 200
    except (OSError, asyncio.IncompleteReadError, ValueError):
        return False


async def others(port: int, owner: str, manager: str, backup: str, until: float, counts: dict) -> None:
    loop = asyncio.get_running_loop()
    await asyncio.sleep(3)  # the clerk's turns are taken first
    while loop.time() < until:
        o, m = await asyncio.gather(fetch(port, f"/api/backups/download/{backup}", owner),
                                    fetch(port, "/api/audit/export.csv", manager))
        counts["owner_tried"] += 1
        counts["owner_served"] += o
        counts["manager_tried"] += 1
        counts["manager_served"] += m
        await asyncio.sleep(2)


async def main() -> None:
    port, seconds = int(sys.argv[1]), float(sys.argv[2])
    clerk_auth, owner_auth, manager_auth, backup = sys.argv[3:7]
    counts = dict.fromkeys(["clerk_served", "clerk_503", "owner_tried", "owner_served",
                            "manager_tried", "manager_served"], 0)
    until = asyncio.get_running_loop().time() + seconds
    rates = [25000 + 2000 * i for i in range(8)]  # 25-39 KB/s
    await asyncio.gather(*(clerk(port, clerk_auth, r, until, counts) for r in rates),
                         others(port, owner_auth, manager_auth, backup, until, counts))
    print(f"owner {counts['owner_served']}/{counts['owner_tried']} "
          f"manager {counts['manager_served']}/{counts['manager_tried']} "
          f"clerk {counts['clerk_served']} {counts['clerk_503']}")


asyncio.run(main())
