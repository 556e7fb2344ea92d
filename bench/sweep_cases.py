#!/usr/bin/env python3
"""The route sweep's four large cases, measured against a running server
(bench/sweep_cases.sh starts it and seeds its data).

  sweep_cases.py flood PID URL AUTH [--body FILE --type TYPE] [--method M]
      AT_ONCE requests at once (each on a connection of its own, its answer
      read to the end and dropped), BENCH_ROUNDS rounds (default 3); the
      server's resident memory (VmRSS of PID) sampled every 5 ms while they
      are served and for 3 s after. A server past BENCH_GUARD_MIB above its
      idle memory (default 3072) is ended: the machine is shared. Prints one
      line a round: idle, peak above idle, 3 s after, the answers' statuses
      and the size of one answer.

  sweep_cases.py ebay PORT
      eBay's Sell API on 127.0.0.1:PORT: a code exchanged for a token, and
      the seller's four lists (fulfillment, payment and return policies,
      inventory locations), each just under the 8 MB an API call's reply may
      hold, of entries of an id and a name.
"""
import http.client
import http.server
import json
import os
import signal
import socketserver
import sys
import threading
import time
import urllib.parse

MIB = 1 << 20
REPLY_CAP = 8 << 20


def rss(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def one(url, method, auth, body, ctype, out, i):
    u = urllib.parse.urlsplit(url)
    try:
        c = http.client.HTTPConnection(u.hostname, u.port, timeout=600)
        headers = {"Authorization": auth, "Connection": "close"}
        if body is not None:
            headers["Content-Type"] = ctype
        c.request(method, u.path + ("?" + u.query if u.query else ""), body=body, headers=headers)
        r = c.getresponse()
        n = 0
        while True:
            piece = r.read(1 << 16)
            if not piece:
                break
            n += len(piece)
        out[i] = (r.status, n)
        c.close()
    except Exception as e:  # the server ended, or the connection broke
        out[i] = (0, 0)


def flood(argv):
    pid, url, auth = int(argv[0]), argv[1], argv[2]
    body, ctype, method = None, "application/json", "GET"
    rest = argv[3:]
    while rest:
        if rest[0] == "--body":
            with open(rest[1], "rb") as f:
                body = f.read()
            method = "POST"
        elif rest[0] == "--type":
            ctype = rest[1]
        elif rest[0] == "--method":
            method = rest[1]
        rest = rest[2:]
    at_once = int(os.environ.get("AT_ONCE", "40"))
    rounds = int(os.environ.get("BENCH_ROUNDS", "3"))
    guard = int(os.environ.get("BENCH_GUARD_MIB", "3072")) * MIB
    time.sleep(3)
    idle = rss(pid)
    for rnd in range(1, rounds + 1):
        before = rss(pid)
        peak = [before]
        ended = [False]
        done = threading.Event()

        def watch():
            while not done.is_set():
                now = rss(pid)
                peak[0] = max(peak[0], now)
                if now > idle + guard:
                    os.kill(pid, signal.SIGKILL)
                    ended[0] = True
                    return
                time.sleep(0.005)

        w = threading.Thread(target=watch)
        w.start()
        out = [None] * at_once
        t0 = time.time()
        senders = [threading.Thread(target=one, args=(url, method, auth, body, ctype, out, i)) for i in range(at_once)]
        for t in senders:
            t.start()
        for t in senders:
            t.join()
        took = time.time() - t0
        time.sleep(3)
        done.set()
        w.join()
        after = rss(pid)
        statuses = {}
        size = 0
        for status, n in out:
            statuses[status] = statuses.get(status, 0) + 1
            if status == 200:
                size = max(size, n)
        shown = " ".join(f"{s}x{n}" for s, n in sorted(statuses.items()))
        if ended[0]:
            print(f"round {rnd}: idle {idle // MIB} MiB, ended by the guard past +{guard // MIB} MiB "
                  f"(peak seen +{(peak[0] - idle) // MIB} MiB); {shown}", flush=True)
            return
        answer = f"{size / 1e6:.1f} MB" if size >= 100000 else f"{size} bytes"
        print(f"round {rnd}: idle {idle // MIB} MiB, peak +{(peak[0] - idle) // MIB} MiB, "
              f"3 s after {'+' if after >= before else '-'}{abs(after - before) // MIB} MiB; {shown}; "
              f"answer {answer}; {took:.1f} s", flush=True)


def seller_list(key, id_key):
    parts, size, n = [], 0, 0
    head = '{"total":0,"%s":[' % key
    size = len(head) + 2
    while True:
        n += 1
        entry = json.dumps({id_key: str(100000000 + n), "name": 'Sweep "%d" %s' % (n, "n" * 40)})
        if size + len(entry) + 1 > REPLY_CAP - 1024:
            break
        parts.append(entry)
        size += len(entry) + 1
    return (head + ",".join(parts) + "]}").encode()


def ebay(argv):
    port = int(argv[0])
    lists = {
        "/sell/account/v1/fulfillment_policy": seller_list("fulfillmentPolicies", "fulfillmentPolicyId"),
        "/sell/account/v1/payment_policy": seller_list("paymentPolicies", "paymentPolicyId"),
        "/sell/account/v1/return_policy": seller_list("returnPolicies", "returnPolicyId"),
        "/sell/inventory/v1/location": seller_list("locations", "merchantLocationKey"),
    }
    token = json.dumps({"access_token": "BENCH-TOKEN", "expires_in": 7200, "refresh_token": "BENCH-REFRESH",
                        "refresh_token_expires_in": 47304000, "token_type": "User Access Token"}).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def answer(self, body):
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            body = lists.get(urllib.parse.urlsplit(self.path).path)
            if body is None:
                self.send_error(404)
            else:
                self.answer(body)

        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length", "0")))
            self.answer(token)

        def log_message(self, *args):
            pass

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        request_queue_size = 256

    Server(("127.0.0.1", port), Handler).serve_forever()


if __name__ == "__main__":
    {"flood": flood, "ebay": ebay}[sys.argv[1]](sys.argv[2:])
