#!/usr/bin/env bash
# Opening a pawn loan over HTTP (POST /api/loans: customer, ban and ID-image
# checks, item, loan, event, transaction and audit rows), measured two ways
# on a fresh database:
#   1. database statements and round trips per loan opening: the server
#      runs with log_statement=all on its own connections and opens
#      BENCH_COUNT loans one after another; the statements logged between
#      two markers are counted;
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

echo "## Database statements per loan opening"
echo
marker() { PGOPTIONS="-c log_statement=all" psql -qtA "$url" -c "SELECT 'corvance-bench-$1-$$'" >/dev/null; }
# Exchanges with the database are counted as the server's sends on its
# database connections (libpq sends each exchange, pipelined statements
# together, with one send(); the HTTP answers go out with sendmsg()).
strace -f -qq -e trace=sendto -o "$work/sends" -p "$server_pid" &
strace_pid=$!
sleep 0.5
marker start
for _ in $(seq 1 "$count"); do bench_open_loan; done
marker end
sleep 0.5  # the log is written asynchronously
kill "$strace_pid"
wait "$strace_pid" 2>/dev/null || true
statements="$(awk -v s="corvance-bench-start-$$" -v e="corvance-bench-end-$$" '
  index($0, s) {on = 1; next}
  index($0, e) {on = 0}
  on && /LOG:  (statement|execute [^ ]*):/ {n++}
  END {print n + 0}' "$pglog")"
exchanges="$(grep -c 'sendto(' "$work/sends" || true)"
per() { awk -v a="$1" -v b="$count" 'BEGIN {printf "%.1f", a / b}'; }
echo "$count loans opened one at a time (the sign-in look-up included): $(per "$statements") statements per loan in $(per "$exchanges") exchanges (round trips) with the database."
echo
echo "The last loan's statements:"
echo
awk -v s="corvance-bench-start-$$" -v e="corvance-bench-end-$$" -v per="$(( statements / count ))" '
  index($0, s) {on = 1; next}
  index($0, e) {on = 0}
  on && /LOG:  (statement|execute [^ ]*):/ {line = $0; sub(/.*LOG:  /, "", line); seen[n++] = substr(line, 1, 120)}
  END {for (i = n - per; i < n; i++) print "    " seen[i]}' "$pglog"
echo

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
