#!/usr/bin/env python3
"""A flood of one console list against one running Hub.

    hub_lists.py PID PORT TOKEN AT_ONCE TARGET GUARD_MIB

AT_ONCE requests of GET TARGET at once, each on a connection of its own,
each answer read to its end and thrown away as it comes. The Hub's
resident memory (VmRSS of PID) is read before, sampled every 2 ms while
they are served (and its high-water mark, set back first), and 3 s after.
Past GUARD_MIB above where it began, the Hub is ended (SIGKILL) rather
than the machine's memory. Prints one line of key=value figures. Every
socket has a time-out.
"""
import os
import signal
import socket
import sys
import threading
import time

pid, port, token, at_once, target, guard_mib = (
    int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5], int(sys.argv[6]))


def status_kb(field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def one(out, i):
    s = socket.create_connection(("127.0.0.1", port), timeout=300)
    s.sendall((f"GET {target} HTTP/1.1\r\nHost: hub\r\nAuthorization: Bearer {token}\r\n"
               "Connection: close\r\n\r\n").encode())
    head, body, status = b"", 0, 0
    try:
        while True:
            piece = s.recv(1 << 16)
            if not piece:
                break
            if status == 0:
                head += piece
                end = head.find(b"\r\n\r\n")
                if end >= 0:
                    status = int(head[9:12])
                    body = len(head) - end - 4
            else:
                body += len(piece)
    except OSError:
        pass
    s.close()
    out[i] = (status, body)


before = status_kb("VmRSS")
try:
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
except OSError:
    pass
peak, ended, done = before, False, False


def sample():
    global peak, ended
    while not done:
        now = status_kb("VmRSS")
        peak = max(peak, now)
        if now > before + guard_mib * 1024 and not ended:
            ended = True
            os.kill(pid, signal.SIGKILL)
            return
        time.sleep(0.002)


sampler = threading.Thread(target=sample)
sampler.start()
started = time.time()
answers = [None] * at_once
threads = [threading.Thread(target=one, args=(answers, i)) for i in range(at_once)]
for t in threads:
    t.start()
for t in threads:
    t.join()
wall = time.time() - started
done = True
sampler.join()
peak = max(peak, status_kb("VmHWM"))
time.sleep(3)
after = status_kb("VmRSS")
statuses = {}
for a in answers:
    statuses[a[0]] = statuses.get(a[0], 0) + 1
biggest = max(a[1] for a in answers)
print(f"before_mib={before // 1024} peak_above_mib={(peak - before) // 1024} "
      f"after_above_mib={(after - before) // 1024 if not ended else 'ended'} ended={int(ended)} wall_s={wall:.1f} "
      f"largest_answer_mib={biggest / 1048576:.0f} answers={','.join(f'{k}x{v}' for k, v in sorted(statuses.items()))}")
