#!/usr/bin/env bash
# Opening a pawn loan over HTTP (POST /api/loans: customer, ban and ID-image
# checks, item, loan, event, transaction and audit rows), measured two ways
# on a fresh database:
#   1. database statements and round trips per loan opening, and per buy,
#      sale and loan payment: the server runs with log_statement=all on its
#      own connections and runs each BENCH_COUNT times one after another;
#      the statements logged between two markers are counted;
#   2. loans opened per second at 8 connections (wrk) beside pgbench's
#      default TPC-B-like write transaction at 8, on the same cluster, with
#      the server restarted without statement logging.
#
#   bench/loans.sh [build-dir]       (default: build)
#
#   BENCH_PORT      server port on 127.0.0.1 (default 18441)
#   BENCH_DURATION  length of the wrk and pgbench runs (default 10s)
#   BENCH_COUNT     loans opened for the statement count (default 20)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
[ -x "$build/corvance" ] || { echo "no server at $build/corvance; build first" >&2; exit 1; }

duration="${BENCH_DURATION:-10s}"
count="${BENCH_COUNT:-20}"
. "$here/bench/common.sh"

# The server's own connections log every statement; psql and pgbench below
# run without it.
PGOPTIONS="-c log_statement=all" bench_start corvance_loans "${BENCH_PORT:-18441}"
unset PGOPTIONS
auth="$(bench_token)"
api="http://127.0.0.1:$port/api"
pglog="$(dirname "$(psql -qtA "$admin" -c 'SHOW data_directory')")/server.log"
[ -r "$pglog" ] || { echo "cluster log $pglog not readable" >&2; exit 1; }

bench_pledge_setup "$auth" "$api"
bench_open_loan  # warm: the server's connections and prepared look-ups exist

echo "## Database statements per loan opening, buy, sale and payment"
echo
marker() { PGOPTIONS="-c log_statement=all" psql -qtA "$url" -c "SELECT 'corvance-bench-$1-$$'" >/dev/null; }
# The statements the server's connections logged between two markers.
logged() {  # tag
  awk -v s="corvance-bench-start-$1-$$" -v e="corvance-bench-end-$1-$$" '
    index($0, s) {on = 1; next}
    index($0, e) {on = 0}
    on && /LOG:  (statement|execute [^ ]*):/ {line = $0; sub(/.*LOG:  /, "", line); print substr(line, 1, 120)}' "$pglog"
}
per() { awk -v a="$1" -v b="$count" 'BEGIN {printf "%.1f", a / b}'; }
# count_calls <tag> <command...>: runs the command $count times; prints
# "statements exchanges" per run. Exchanges with the database are counted
# as the server's sends on its database connections (libpq sends each
# exchange, pipelined statements together, with one send(); the HTTP
# answers go out with sendmsg()).
count_calls() {
  local tag="$1" statements exchanges
  shift
  strace -f -qq -e trace=sendto -o "$work/sends-$tag" -p "$server_pid" &
  local strace_pid=$!
  sleep 0.5
  marker "start-$tag"
  for _ in $(seq 1 "$count"); do "$@"; done
  marker "end-$tag"
  sleep 0.5  # the log is written asynchronously
  kill "$strace_pid"
  wait "$strace_pid" 2>/dev/null || true
  statements="$(logged "$tag" | wc -l)"
  exchanges="$(grep -c 'sendto(' "$work/sends-$tag" || true)"
  echo "$(per "$statements") $(per "$exchanges")"
}
# Each posts one body to one route and exits when it is refused.
bench_post() {  # path body
  local status
  status="$(curl -s -o "$work/answer.json" -w '%{http_code}' -H "$auth" -H 'Content-Type: application/json' \
    -d "$2" "http://127.0.0.1:$port/api$1")"
  [ "$status" = 200 ] || { echo "$1 refused ($status): $(cat "$work/answer.json")" >&2; exit 1; }
}
employee="$(psql -qtA "$url" -c "SELECT max(id) FROM employees")"
customer="$(sed -E 's/.*"customer_id": ([0-9]+).*/\1/' <<<"$loan_body")"
# A buy needs the seller's ID on record.
seller="$(curl -sf -H "$auth" -H 'Content-Type: application/json' \
  -d '{"first_name":"Bench","last_name":"Seller","id_type":"drivers_license","id_number":"S1234567"}' \
  "http://127.0.0.1:$port/api/customers" | sed -E 's/.*"id":([0-9]+).*/\1/')"
curl -sf -o /dev/null -H "$auth" -F "file=@$work/id.png;type=image/png" -F doc_type=id_front \
  "http://127.0.0.1:$port/api/customers/$seller/documents" || { echo "ID image upload failed" >&2; exit 1; }
buy_body="{\"customer_id\": $seller, \"employee_id\": $employee, \"description\": \"Bench chain\", \"amount\": 20}"
# Items for sale, one a sale, beside the one the warm-up sells.
psql -q "$url" -c "INSERT INTO items (global_id, description, category, condition, status, asking_price, cost_basis, acquired_at)
  SELECT gen_random_uuid(), 'Bench watch ' || i, 'other', 'good', 'available', 40, 20, now() AT TIME ZONE 'utc'
  FROM generate_series(0, $count) i" >/dev/null
bench_sale() {
  local item
  item="$(psql -qtA "$url" -c "SELECT min(id) FROM items WHERE status = 'available' AND description LIKE 'Bench watch %'")"
  bench_post /transactions/sale "{\"customer_id\": $customer, \"item_id\": $item, \"employee_id\": $employee, \"amount\": 40}"
}
loan_id="$(sed -E 's/.*"id":([0-9]+).*/\1/' "$work/loan.json")"
payment_body='{"amount": 1, "payment_type": "principal"}'
bench_post /transactions/buy "$buy_body"
bench_sale
bench_post "/loans/$loan_id/payment" "$payment_body"

echo "Each run $count times one after another (the sign-in look-up included); per run:"
echo
echo "| operation | statements | exchanges (round trips) |"
echo "|---|---|---|"
read -r st ex <<<"$(count_calls loan bench_open_loan)"
echo "| open a pawn loan (POST /api/loans) | $st | $ex |"
read -r st ex <<<"$(count_calls buy bench_post /transactions/buy "$buy_body")"
echo "| buy (POST /api/transactions/buy) | $st | $ex |"
read -r st ex <<<"$(count_calls sale bench_sale)"
echo "| sale (POST /api/transactions/sale) | $st | $ex |"
read -r st ex <<<"$(count_calls payment bench_post "/loans/$loan_id/payment" "$payment_body")"
echo "| loan payment (POST /api/loans/{id}/payment) | $st | $ex |"
echo
for tag in loan buy sale payment; do
  echo "The last $tag's statements:"
  echo
  n="$(logged "$tag" | wc -l)"
  logged "$tag" | tail -n "$(( n / count ))" | sed 's/^/    /'
  echo
done

# Restart without statement logging for the throughput run.
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
bench_serve
bench_open_loan

pgbench -q -i -s 10 "$url" >/dev/null 2>&1
echo "## Loans opened per second beside pgbench's write transaction"
echo
bench_loan_vs_pgbench
echo
echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
