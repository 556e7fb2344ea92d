#!/usr/bin/env bash
# Load figures for the HTTP layer, side by side with pgbench on the same
# cluster in one run: wrk against a server started on a fresh database.
#
#   bench/load.sh [build-dir]        (default: build)
#
#   BENCH_PORT      server port on 127.0.0.1 (default 18431)
#   BENCH_DURATION  length of each wrk/pgbench run (default 10s)
#
# Sections:
#   1. signed-in GET /api/employees/me against `pgbench -S`, at 8 and 64
#      connections, alternated; p99 at 64 and 256 connections; RSS idle and
#      at its peak during the 256-connection run.
#   2. opening a pawn loan (POST /api/loans: customer, ban and ID-image
#      checks, item, loan and drawer rows, audit) at 8 connections against
#      pgbench's default write transaction at 8.
#   3. the signed-in route at 8 connections, alone and while 200 clients
#      trickle request heads a byte at a time and 200 hold idle keep-alives.
# Everything runs on 127.0.0.1 and ends with the script.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
[ -x "$build/corvance" ] || { echo "no server at $build/corvance; build first" >&2; exit 1; }

duration="${BENCH_DURATION:-10s}"
. "$here/bench/common.sh"
bench_start corvance_bench "${BENCH_PORT:-18431}"
cleanup() {
  [ -n "${slow_pid:-}" ] && kill "$slow_pid" 2>/dev/null || true
  bench_cleanup
}
trap cleanup EXIT
auth="$(bench_token)"
api="http://127.0.0.1:$port/api"
status="$(curl -s -o /dev/null -w '%{http_code}' -H "$auth" "$api/employees/me")"
[ "$status" = 200 ] || { echo "token refused ($status)" >&2; exit 1; }

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$server_pid/status"; }

pgbench -q -i -s 10 "$url" >/dev/null 2>&1

echo "## 1. Signed-in GET /api/employees/me beside pgbench -S"
echo
echo "| run | connections | per second | p99 | ratio |"
echo "|---|---|---|---|---|"
idle_rss="$(rss_kb)"
for c in 8 64; do
  read -r rps p99 _ <<<"$(wrk_run "$c" /api/employees/me)"
  tps="$(pgbench_tps "$c" -S)"
  echo "| GET /api/employees/me | $c | $rps | $p99 | |"
  echo "| pgbench -S | $c | $tps | | $(awk -v a="$rps" -v b="$tps" 'BEGIN {printf "%.2f", a / b}') |"
done
peak=0
( while kill -0 "$server_pid" 2>/dev/null; do rss_kb; sleep 0.2; done ) >"$work/rss" &
sampler=$!
read -r rps p99 _ <<<"$(wrk_run 256 /api/employees/me)"
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
peak="$(sort -n "$work/rss" | tail -n1)"
echo "| GET /api/employees/me | 256 | $rps | $p99 | |"
echo
echo "RSS: idle $(( idle_rss / 1024 )) MB; peak during the 256-connection run $(( peak / 1024 )) MB."
echo

echo "## 2. Opening a pawn loan beside pgbench's write transaction"
echo
bench_pledge_setup "$auth" "$api"
bench_open_loan
bench_loan_vs_pgbench
echo

echo "## 3. Slow and idle clients"
echo
echo "| run | per second | p99 | mean |"
echo "|---|---|---|---|"
read -r rps p99 avg <<<"$(wrk_run 8 /api/employees/me)"
echo "| 8 connections, alone | $rps | $p99 | $avg |"
secs="${duration%s}"
python3 "$here/bench/slow_clients.py" "$port" "$(( secs + 8 ))" 200 200 &
slow_pid=$!
sleep 5  # every slow connection open and trickling
read -r rps p99 avg <<<"$(wrk_run 8 /api/employees/me)"
echo "| 8 connections, beside 200 trickling + 200 idle | $rps | $p99 | $avg |"
slow_rss="$(rss_kb)"
wait "$slow_pid" 2>/dev/null || true
slow_pid=
echo
echo "RSS with the slow clients connected: $(( slow_rss / 1024 )) MB."
