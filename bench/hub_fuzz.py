#!/usr/bin/env python3
"""Bounded fuzz run against a Hub on 127.0.0.1: the store API (random and
mutated bodies, signed and sealed like a real store, or damaged on purpose)
and the console's read routes.

Not part of the test run. It sets the Hub up when it needs it, pairs a few
stores through invites, then sends requests until --seconds or --requests
runs out, checking after every batch that the Hub still answers its health
check. Every 5xx is printed with what was sent; a dead Hub stops the run.

    corvance --hub  (HUB_PORT, HUB_LOCAL_PORT, HUB_DATA_DIR, HUB_DATABASE_URL set)
    bench/hub_fuzz.py --port 18743 --data-dir $HUB_DATA_DIR --seconds 180

Only loopback addresses are accepted.
"""
import argparse
import base64
import hashlib
import http.client
import json
import os
import random
import sys
import time
import uuid

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

SEALED = "application/x-qx-sealed"
CONTRACT = "qx-sync/2"  # the published-record contract the Hub speaks
# 5xx answers the store API gives by design for shapes no store link sends:
# an opened body that is not an object, a cursor that is no whole number,
# a malformed daily-figures upload, a type or version past 40 characters.
SPECIFIED_5XX = {"/api/link/push", "/api/link/changes", "/api/link/rollups"}


def b64(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def unb64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def shared_key(mine, theirs_raw):
    secret = mine.exchange(x25519.X25519PublicKey.from_public_bytes(theirs_raw))
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=b"qx-sync-1",
                info=b"qx-sync body sealing v1.0").derive(secret)


def seal(key, plain, method, path, direction="req"):
    nonce = os.urandom(12)
    aad = f"{direction}\n{method.upper()}\n{path}".encode()
    return b"\x01" + nonce + AESGCM(key).encrypt(nonce, plain, aad)


def reply_binding(sealed_request):
    return b64(sealed_request[1:13]) + "\n" + hashlib.sha256(sealed_request).hexdigest()


def open_sealed(key, box, method, path, binding, direction="resp"):
    aad = f"{direction}\n{method.upper()}\n{path}\n{binding}".encode()
    return AESGCM(key).decrypt(box[1:13], box[13:], aad)


class Hub:
    def __init__(self, port, timeout):
        self.port, self.timeout = port, timeout

    def send(self, method, path, body=b"", headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return r.status, r.read()
        finally:
            conn.close()

    def json(self, method, path, obj, token=None):
        h = {"Content-Type": "application/json"}
        if token:
            h["Authorization"] = "Bearer " + token
        status, body = self.send(method, path, json.dumps(obj).encode(), h)
        return status, json.loads(body) if body else None

    def alive(self):
        try:
            return self.send("GET", "/api/health")[0] == 200
        except OSError:
            return False


class Store:
    def __init__(self, hub, hub_seal_raw):
        self.hub = hub
        self.sign = ed25519.Ed25519PrivateKey.generate()
        self.seal_key = x25519.X25519PrivateKey.generate()
        self.key = shared_key(self.seal_key, hub_seal_raw)
        self.store_id = str(uuid.uuid4())
        self.node_id = None
        self.owned = []

    def pair(self, invite_code):
        raw = lambda k: k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        inner = {"invite_code": invite_code, "public_key": b64(raw(self.sign)), "store_id": self.store_id,
                 "store_name": "Fuzz " + self.store_id[:4], "pos_version": "fuzz", "contract": CONTRACT}
        box = seal(self.key, json.dumps(inner).encode(), "POST", "/api/link/pair")
        outer = {"x": b64(raw(self.seal_key)), "box": b64(box)}
        status, body = self.hub.json("POST", "/api/link/pair", outer)
        if status != 200:
            raise SystemExit(f"pairing failed: {status} {body}")
        reply = json.loads(open_sealed(self.key, unb64(body["box"]), "POST", "/api/link/pair", reply_binding(box)))
        self.node_id = reply["node_id"]

    def headers(self, path, body, ts=None):
        ts = str(int(time.time()) if ts is None else ts)
        nonce = b64(os.urandom(16))
        msg = f"POST\n{path}\n{ts}\n{nonce}\n{hashlib.sha256(body).hexdigest()}".encode()
        return {"X-QX-Node": self.node_id, "X-QX-Timestamp": ts, "X-QX-Nonce": nonce,
                "X-QX-Signature": b64(self.sign.sign(msg))}


# ---- values

WORDS = ["abc", "maybe", "9E+999999", "1e300", "-0", "NaN", "Infinity", "", " ", "\u0000", "\ud7ff\u00e9\u4e2d",
         "0.00", "12.50", "123456789.99", "true", "yes", "open", "available", "listed_ebay", "2026-02-30",
         "0000-01-01", "9999-12-31", "-1", "1" * 60, "x" * 41, "{\"a\":1}", "\\u0000"]
KEYS = ["status", "asking_price", "quantity", "is_banned", "first_name", "last_name", "phone", "description",
        "acquired_at", "local_id", "principal", "amount", "type", "id", "version", "deleted", "data",
        "gross_profit", "sales", "count", "proceeds", "loan_book", "days", "date", "summary", "since", "limit"]


def scalar(rng):
    pick = rng.randrange(9)
    if pick == 0:
        return None
    if pick == 1:
        return rng.choice([True, False])
    if pick == 2:
        return rng.choice([0, 1, -1, 2 ** 31, 2 ** 63 - 1, 2 ** 64, -2 ** 63, 10 ** 30])
    if pick == 3:
        return rng.choice([0.5, 12.5, 1e300, -1e-300, 1e16, 2.675])
    if pick == 4:
        return str(uuid.uuid4())
    return rng.choice(WORDS)


def value(rng, depth=0):
    if depth > 6 or rng.random() < 0.4:
        return scalar(rng)
    if rng.random() < 0.5:
        return [value(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {rng.choice(KEYS): value(rng, depth + 1) for _ in range(rng.randrange(5))}


def document(rng, store):
    gid = rng.choice(store.owned) if store.owned and rng.random() < 0.3 else str(uuid.uuid4())
    store.owned.append(gid)
    d = {"type": rng.choice(["item", "customer", "loan", "transaction", "layaway", "x" * rng.choice([3, 41])]),
         "id": rng.choice([gid, gid.upper(), "{" + gid + "}", gid.replace("-", ""), gid[:-1], 7]),
         "version": rng.choice(["1", "2", None, 3, "v" * 41]),
         "deleted": scalar(rng),
         "data": value(rng)}
    for k in rng.sample(list(d), rng.randrange(2)):
        del d[k]
    return d


def store_body(rng, path, store):
    if rng.random() < 0.15:
        return value(rng)
    if path == "/api/link/push":
        return {"contract": rng.choice([CONTRACT] * 8 + ["qx-sync/1", None]),
                "docs": [document(rng, store) for _ in range(rng.randrange(6))]}
    if path == "/api/link/changes":
        return {"since": rng.choice([0, -5, 12.9, "12", " 7 ", 10 ** 20, None, [], "x"]),
                "limit": rng.choice([None, 0, 1, 500, 5000, "3", True])}
    days = [{"date": rng.choice(["2026-12-01", "2026-12-02", "0001-01-01", "2026-13-01", 5]),
             "summary": value(rng)} for _ in range(rng.randrange(4))]
    return {"days": days, "loan_book": value(rng)}


def deep(rng):
    n = rng.choice([63, 64, 65, 1000, 150000])
    return ("[" * n + "]" * n).encode()


def mutate(rng, raw):
    raw = bytearray(raw)
    for _ in range(rng.randrange(1, 4)):
        if not raw:
            break
        op = rng.randrange(3)
        i = rng.randrange(len(raw))
        if op == 0:
            raw[i] ^= 1 << rng.randrange(8)
        elif op == 1:
            del raw[i:i + rng.randrange(1, 8)]
        else:
            raw[i:i] = rng.choice([b"[", b"{", b"\"", b"\\u0000", b"9e999999", b","])
    return bytes(raw)


def store_request(rng, store):
    path = rng.choice(["/api/link/push", "/api/link/push", "/api/link/changes", "/api/link/rollups"])
    plain = json.dumps(store_body(rng, path, store)).encode() if rng.random() > 0.05 else deep(rng)
    if rng.random() < 0.15:
        plain = mutate(rng, plain)
    body = seal(store.key, plain, "POST", path) if rng.random() > 0.05 else plain
    if rng.random() < 0.03:
        body = mutate(rng, body)
    headers = store.headers(path, body, ts=None if rng.random() > 0.02 else 1)
    if rng.random() < 0.02:
        del headers[rng.choice(list(headers))]
    return path, body, headers, plain


def console_request(rng):
    q = lambda: rng.choice(["", "abc", "%25", "'", "\u00e9", "x" * 300, "%00"])
    path = rng.choice([
        f"/api/hub/stores",
        f"/api/hub/inventory?q={q()}&status={rng.choice(['all', 'for_sale', 'sold', ''])}&limit={rng.choice([0, -1, 5000, 'x'])}",
        f"/api/hub/customers?q={q()}&banned_only={rng.choice(['true', 'false', 'maybe'])}",
        f"/api/hub/activity?limit={rng.choice([1, 300, 10 ** 12, 'x'])}",
        f"/api/hub/reports?start={rng.choice(['', '0001-01-01', '2026-W53-1', '9999-12-31', 'x'])}"
        f"&end={rng.choice(['', '0001-01-03', '2026-12-31', '20261231', 'x'])}",
        "/api/hub/audit?limit=500",
    ])
    return path.replace(" ", "%20").replace("\u00e9", "%C3%A9").replace("'", "%27")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True, help="the Hub's local console port (plain HTTP)")
    ap.add_argument("--data-dir", required=True, help="the Hub's HUB_DATA_DIR (for its public sealing key)")
    ap.add_argument("--seconds", type=float, default=180)
    ap.add_argument("--requests", type=int, default=20000)
    ap.add_argument("--stores", type=int, default=3)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--timeout", type=float, default=30)
    args = ap.parse_args()
    if args.host not in ("127.0.0.1", "localhost", "::1"):
        raise SystemExit("this tool only talks to loopback")
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    print(f"[fuzz] seed {seed}")

    hub = Hub(args.port, args.timeout)
    with open(os.path.join(args.data_dir, "seal_x25519.pem"), "rb") as f:
        hub_seal = serialization.load_pem_private_key(f.read(), None).public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw)

    creds = {"username": "fuzz-owner", "password": "fuzz password 1"}
    status, body = hub.json("GET", "/api/hub/status", None)
    if body and body.get("needs_setup"):
        hub.json("POST", "/api/hub/setup", dict(creds, hub_name="Fuzz Hub", display_name="Fuzz"))
    status, body = hub.json("POST", "/api/hub/login", creds)
    if status != 200:
        raise SystemExit(f"sign-in failed ({status}); a Hub set up by someone else needs its own owner")
    token = body["token"]

    stores = []
    for _ in range(args.stores):
        code = "F" + uuid.uuid4().hex[:6].upper()
        status, inv = hub.json("POST", "/api/hub/stores/invite", {"store_name": "Fuzz " + code, "store_code": code}, token)
        if status != 200:
            raise SystemExit(f"invite failed: {status} {inv}")
        s = Store(hub, hub_seal)
        s.pair(inv["invite_code"])
        stores.append(s)

    counts, bad = {}, []
    deadline = time.monotonic() + args.seconds
    sent = 0
    while sent < args.requests and time.monotonic() < deadline:
        if rng.random() < 0.8:
            path, body, headers, plain = store_request(rng, rng.choice(stores))
            method = "POST"
        else:
            path, body, headers, plain = console_request(rng), b"", {"Authorization": "Bearer " + token}, b""
            method = "GET"
        try:
            status, reply = hub.send(method, path, body, headers)
        except OSError as e:
            status, reply = 0, str(e).encode()
        sent += 1
        counts[status] = counts.get(status, 0) + 1
        base = path.split("?")[0]
        if status == 0 or (status >= 500 and not (status == 500 and base in SPECIFIED_5XX)):
            bad.append((status, method, path, plain[:300], reply[:200]))
            print(f"[fuzz] {status} {method} {path[:120]} sent {plain[:200]!r} got {reply[:200]!r}")
        if sent % 100 == 0 and not hub.alive():
            print(f"[fuzz] the Hub stopped answering after {sent} requests")
            return 2
    alive = hub.alive()
    print(f"[fuzz] {sent} requests, statuses {dict(sorted(counts.items()))}, unexpected {len(bad)}, "
          f"hub {'alive' if alive else 'DEAD'}")
    return 0 if alive and not bad else 1


if __name__ == "__main__":
    sys.exit(main())
