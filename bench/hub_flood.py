#!/usr/bin/env python3
"""Wrong Hub passwords from many addresses, against one running Hub.

    hub_flood.py PID MAIN_PORT LOCAL_PORT ATTACKERS SECONDS [ROTATE PACE OWNER_EVERY]

ATTACKERS threads, each with one kept-alive connection from its own
loopback address (127.0.1.1 on; all of 127/8 is local), loop
POST /api/hub/login {"username": "owner", "password": "wrong password"} on
the main port for SECONDS (the stores' GET /api/health is asked by wrk
beside it, from bench/hub_flood.sh). With ROTATE > 0 each thread moves to
a fresh address (a new connection) after ROTATE tries instead; with
PACE > 0 each thread waits PACE seconds between its tries.

Before the attack the owner signs in once on the main port from an address
of its own and keeps the device cookie the answer sets. From a third of the
way on, every OWNER_EVERY seconds (default 1), the owner's right password
is tried on the main port with that cookie (the known device), on the main
port without it (a new device), and on the local console. The Hub's
resident memory (VmRSS of PID) is sampled every 0.1 s; its CPU time is read
before and after. Prints one line of key=value figures. Every socket has a
time-out.
"""
import http.client
import json
import os
import sys
import threading
import time

pid, main_port, local_port, attackers, seconds = (int(a) for a in sys.argv[1:6])
rotate = int(sys.argv[6]) if len(sys.argv) > 6 else 0
pace = float(sys.argv[7]) if len(sys.argv) > 7 else 0.0
owner_every = float(sys.argv[8]) if len(sys.argv) > 8 else 1.0
WRONG = json.dumps({"username": "owner", "password": "wrong password"})
RIGHT = json.dumps({"username": "owner", "password": "a good password"})
HEADERS = {"Content-Type": "application/json"}
TIMEOUT = 30


def status_field(name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def rss_mb():
    return status_field("VmRSS") / 1024


def cpu_s():
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime


def request(conn_box, port, method, path, body=None, source=None, cookie=None, answer=None):
    """One request on the box's kept-alive connection (made again after a
    failure); returns (status or 0, seconds). `answer` gets its headers."""
    start = time.monotonic()
    headers = dict(HEADERS) if body else {}
    if cookie:
        headers["Cookie"] = cookie
    for attempt in range(2):
        if conn_box[0] is None:
            conn_box[0] = http.client.HTTPConnection(
                "127.0.0.1", port, timeout=TIMEOUT, source_address=(source, 0) if source else None)
        try:
            conn_box[0].request(method, path, body=body, headers=headers)
            r = conn_box[0].getresponse()
            r.read()
            if answer is not None:
                answer.extend(r.getheaders())
            if r.getheader("Connection", "").lower() == "close":
                conn_box[0].close()
                conn_box[0] = None
            return r.status, time.monotonic() - start
        except (OSError, http.client.HTTPException):
            conn_box[0].close()
            conn_box[0] = None
    return 0, time.monotonic() - start


idle_rss = rss_mb()
counts = {}
counts_lock = threading.Lock()
owner = {"known": [], "new": [], "local": []}
peak = [idle_rss]


def address(n):
    return f"127.{n // 62500}.{n // 250 % 250 + 1}.{n % 250 + 1}"


def attacker(n, stop):
    box = [None]
    # Each rotating thread walks its own run of fresh addresses.
    next_address = 250 + n * 50000
    source = address(next_address if rotate else 250 + n)
    tries = 0
    while not stop.is_set():
        if rotate and tries == rotate:
            if box[0] is not None:
                box[0].close()
                box[0] = None
            next_address += 1
            source = address(next_address)
            tries = 0
        status, _ = request(box, main_port, "POST", "/api/hub/login", WRONG, source)
        tries += 1
        with counts_lock:
            counts[status] = counts.get(status, 0) + 1
        if pace:
            stop.wait(pace)


# The owner's device signs in once, before the attack, from its own address.
answer = []
status, _ = request([None], main_port, "POST", "/api/hub/login", RIGHT, "127.0.0.2", answer=answer)
known_cookie = None
for name, value in answer:
    if name.lower() == "set-cookie":
        known_cookie = value.split(";", 1)[0]


def flood():
    stop = threading.Event()
    threads = [threading.Thread(target=attacker, args=(n, stop), daemon=True) for n in range(attackers)]
    for t in threads:
        t.start()
    end = time.monotonic() + seconds
    next_owner = time.monotonic() + seconds / 3
    while time.monotonic() < end:
        peak[0] = max(peak[0], rss_mb())
        if time.monotonic() >= next_owner:
            next_owner += owner_every
            for name, port, source, cookie in (("known", main_port, "127.0.0.2", known_cookie),
                                               ("new", main_port, "127.0.0.3", None),
                                               ("local", local_port, None, None)):
                status, took = request([None], port, "POST", "/api/hub/login", RIGHT, source, cookie)
                owner[name].append((status, took))
        time.sleep(0.1)
    stop.set()
    # The attackers' last answers may be held back a second or more.
    for t in threads:
        t.join(timeout=TIMEOUT)
        peak[0] = max(peak[0], rss_mb())


cpu_before = cpu_s()
flood()
cpu_used = cpu_s() - cpu_before
time.sleep(2)
after_rss = rss_mb()
time.sleep(3)
later_rss = rss_mb()
threads_after = status_field("Threads")


def owner_text(tries):
    ok = sum(1 for s, _ in tries if s == 200)
    by_status = {}
    for s, _ in tries:
        by_status[s] = by_status.get(s, 0) + 1
    statuses = ",".join(f"{k}:{v}" for k, v in sorted(by_status.items()))
    slowest = max((t for _, t in tries), default=0)
    return f"{ok}/{len(tries)}({statuses};slowest:{slowest:.2f}s)"


print(" ".join([
    f"idle_mb={idle_rss:.0f}",
    f"peak_mb={peak[0]:.0f}",
    f"after2s_mb={after_rss:.0f}",
    f"after5s_mb={later_rss:.0f}",
    f"cpu_s={cpu_used:.1f}",
    f"threads={threads_after}",
    "answers=" + ",".join(f"{k}:{v}" for k, v in sorted(counts.items())),
    "owner_known=" + owner_text(owner["known"]),
    "owner_new=" + owner_text(owner["new"]),
    "owner_local=" + owner_text(owner["local"]),
]))
