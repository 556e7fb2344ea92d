#!/usr/bin/env bash
# A rush at opening: BENCH_RUSH cash movements sent at once (buys, pledges
# and sales in turn, each on its own connection), several times the pool's
# 15 connections, against a server on a scratch database of the private
# cluster. Every cash movement also kicks the drawer (a printer address that
# refuses), so each request reads its settings after its commit.
#
#   bench/rush.sh [build-dir]       (default: build)
#
#   BENCH_PORT    server port on 127.0.0.1 (default 18341)
#   BENCH_RUSH    requests in the rush (default 240)
#   BENCH_ROUNDS  rushes, one after another (default 3)
#
# Prints, per rush: requests, answers by status, 5xx, p50 and p99 of the
# answer times, and whether the books hold exactly one row per 200.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
[ -x "$build/corvance" ] || { echo "no server at $build/corvance; build first" >&2; exit 1; }
rush="${BENCH_RUSH:-240}"
. "$here/bench/common.sh"

bench_start corvance_rush "${BENCH_PORT:-18341}"
auth="$(bench_token associate)"
api="http://127.0.0.1:$port/api"
bench_pledge_setup "$auth" "$api"
me="$(psql -qtA "$url" -c "SELECT max(id) FROM employees")"
customer="$(psql -qtA "$url" -c "SELECT max(id) FROM customers WHERE last_name = 'Pledger'")"
# A seller on record; bought goods sellable at once; the kick goes to a
# port nobody listens on (refused at once, in the kick's own thread).
psql -q "$url" >/dev/null <<SQL
UPDATE customers SET id_type = 'drivers_license', id_number = 'B1234567' WHERE id = $customer;
INSERT INTO settings (key, value, updated_at) VALUES
  ('leads_hold_days', '0', now()), ('drawer_auto_pop', 'true', now()),
  ('printer_ip', '127.0.0.1', now()), ('printer_port', '9', now())
ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value;
SQL

python3 - "$port" "$auth" "$me" "$customer" "$rush" "${BENCH_ROUNDS:-3}" "$url" <<'PY'
import http.client, json, subprocess, sys, threading, time
port, auth, me, customer, rush, rounds, url = sys.argv[1:8]
port, me, customer, rush, rounds = int(port), int(me), int(customer), int(rush), int(rounds)
header = dict([auth.split(": ", 1)], **{"Content-Type": "application/json"})

def post(path, body):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    start = time.monotonic()
    try:
        c.request("POST", "/api" + path, json.dumps(body), header)
        r = c.getresponse()
        data = r.read()
        return r.status, time.monotonic() - start, data
    except Exception as e:  # no answer at all counts as a failure
        return 0, time.monotonic() - start, str(e).encode()
    finally:
        c.close()

def buy(n):
    return post("/transactions/buy", {"customer_id": customer, "employee_id": me,
                                      "description": f"Rush chain {n}", "amount": 15})

def psql(sql):
    return subprocess.run(["psql", "-qtA", url, "-c", sql], check=True,
                          capture_output=True, text=True).stdout.strip()

print("| rush | requests | 200 | other | 5xx | p50 | p99 | books |")
print("|---|---|---|---|---|---|---|---|")
for rnd in range(1, rounds + 1):
    kinds = ["buy", "pledge", "sale"]
    plan = [kinds[i % 3] for i in range(rush)]
    # Goods to sell, bought beforehand one at a time.
    stock = []
    for i in range(plan.count("sale")):
        status, _, data = buy(f"stock {rnd}-{i}")
        if status != 200:
            sys.exit(f"stock buy refused ({status}): {data[:200]}")
        stock.append(json.loads(data)["item_id"])
    before = int(psql("SELECT count(*) FROM transactions"))
    results = [None] * rush
    barrier = threading.Barrier(rush)
    def run(i):
        kind = plan[i]
        barrier.wait()
        if kind == "buy":
            results[i] = (kind,) + buy(f"{rnd}-{i}")
        elif kind == "pledge":
            results[i] = (kind,) + post("/loans", {"customer_id": customer,
                                                   "description": f"Rush ring {rnd}-{i}", "principal": 25})
        else:
            item = stock[plan[:i].count("sale")]
            results[i] = (kind,) + post("/transactions/sale", {"customer_id": customer, "item_id": item,
                                                               "employee_id": me, "amount": 20})
    threads = [threading.Thread(target=run, args=(i,)) for i in range(rush)]
    for t in threads: t.start()
    for t in threads: t.join()
    ok = sum(1 for r in results if r[1] == 200)
    server_errors = sum(1 for r in results if r[1] >= 500 or r[1] == 0)
    times = sorted(r[2] for r in results)
    pct = lambda p: times[min(len(times) - 1, int(p * len(times)))] * 1000
    stored = int(psql("SELECT count(*) FROM transactions")) - before
    books = "one row per 200" if stored == ok else f"{stored} rows for {ok} answers of 200"
    print(f"| {rnd} | {rush} | {ok} | {rush - ok - server_errors} | {server_errors} | "
          f"{pct(0.5):.0f} ms | {pct(0.99):.0f} ms | {books} |")
    for r in results:
        if r[1] != 200:
            print(f"    {r[0]}: {r[1]} {r[3][:160]!r}", file=sys.stderr)
            break
PY
