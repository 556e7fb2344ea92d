#!/usr/bin/env python3
"""Holds connections open against a local server the way slow or idle
devices do, for a bounded time:

  slow_clients.py PORT SECONDS [TRICKLE] [IDLE]

TRICKLE connections (default 200) send a request head one byte at a time,
a byte every 200 ms, and start over when the server closes them; IDLE
connections (default 200) make one request and then hold the kept-alive
connection without sending anything. Only 127.0.0.1 is ever contacted.
"""
import asyncio
import sys

HOST = "127.0.0.1"
HEAD = b"GET /api/health HTTP/1.1\r\nHost: bench\r\nX-Slow: " + b"z" * 64 + b"\r\n\r\n"


async def trickle(port: int, until: float) -> None:
    loop = asyncio.get_running_loop()
    while loop.time() < until:
        try:
            reader, writer = await asyncio.open_connection(HOST, port)
        except OSError:
            await asyncio.sleep(0.2)
            continue
        try:
            for i in range(len(HEAD)):
                if loop.time() >= until:
                    break
                writer.write(HEAD[i : i + 1])
                await writer.drain()
                await asyncio.sleep(0.2)
        except OSError:
            pass
        writer.close()


async def idle(port: int, until: float) -> None:
    loop = asyncio.get_running_loop()
    while loop.time() < until:
        try:
            reader, writer = await asyncio.open_connection(HOST, port)
            writer.write(b"GET /api/health HTTP/1.1\r\nHost: bench\r\n\r\n")
            await writer.drain()
            await reader.readuntil(b"\r\n\r\n")
            # Wait, sending nothing, until the server gives up on us.
            remaining = until - loop.time()
            if remaining > 0:
                await asyncio.wait_for(reader.read(), timeout=remaining)
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
            pass
        try:
            writer.close()
        except Exception:
            pass


async def main() -> None:
    port = int(sys.argv[1])
    seconds = float(sys.argv[2])
    n_trickle = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    n_idle = int(sys.argv[4]) if len(sys.argv) > 4 else 200
    until = asyncio.get_running_loop().time() + seconds
    tasks = [trickle(port, until) for _ in range(n_trickle)] + [idle(port, until) for _ in range(n_idle)]
    await asyncio.gather(*tasks)


if __name__ == "__main__":
    asyncio.run(main())
