#!/usr/bin/env bash
# Load figures for the HTTP layer: wrk against a server started on a seeded
# database, beside `pgbench -S` on the same machine as the reference.
#
#   bench/load.sh [build-dir]        (default: build)
#
# Routes: GET /api/health (no sign-in) and GET /api/bench-probe with a
# bearer token: the sign-in check verifies the token and loads the employee
# row, then the router answers 404 - the per-request cost every signed-in
# route pays before its own work.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
[ -x "$build/corvance" ] || { echo "no server at $build/corvance; build first" >&2; exit 1; }

duration="${BENCH_DURATION:-10s}"
. "$here/bench/common.sh"
bench_start corvance_bench "${BENCH_PORT:-18431}"
auth="$(bench_token)"
token="${auth#Authorization: Bearer }"
status="$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "http://127.0.0.1:$port/api/bench-probe")"
[ "$status" = 404 ] || { echo "token refused ($status)" >&2; exit 1; }

run_wrk() {  # connections path [header]
  local extra=()
  [ $# -ge 3 ] && extra=(-H "$3")
  wrk -t4 -c"$1" -d"$duration" --latency "${extra[@]}" "http://127.0.0.1:$port$2" \
    | awk -v c="$1" -v p="$2" '/Requests\/sec/ {rps=$2} /^ +99%/ {p99=$2} END {printf "| %s | %s | %s | %s |\n", p, c, rps, p99}'
}

echo "| route | connections | requests/s | p99 |"
echo "|---|---|---|---|"
for c in 8 64; do
  run_wrk "$c" /api/health
  run_wrk "$c" /api/bench-probe "Authorization: Bearer $token"
done

# Reference: read-only pgbench on the same cluster.
pgbench -q -i -s 10 "$url" >/dev/null 2>&1
for c in 8 64; do
  tps="$(pgbench -n -S -c "$c" -j 4 -T "${duration%s}" "$url" 2>/dev/null | awk '/^tps/ {print $3; exit}')"
  echo "| pgbench -S | $c | $tps | |"
done
