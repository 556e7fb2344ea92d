#!/usr/bin/env bash
# Report timings over a seeded year: a scratch database migrated to head by
# the server itself, seeded by bench/reports_seed.sql, then each report
# route asked BENCH_RUNS times (default 15) over HTTP on 127.0.0.1.
#
#   bench/reports.sh [build-dir]        (default: build)
#
# Prints one table row per route: fastest, median and slowest wall time of
# the whole request as curl sees it, the CPU time the server and the
# database spent per request, and a plain full scan of the transactions for
# reference (wall times scale with the machine's load, CPU times hardly).
# With BENCH_KEEP=1 the database is left for EXPLAIN and its name printed.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
[ -x "$build/corvance" ] || { echo "no server at $build/corvance; build first" >&2; exit 1; }

runs="${BENCH_RUNS:-15}"
. "$here/bench/common.sh"
bench_start corvance_reports_bench "${BENCH_PORT:-18437}"

# The server has migrated the database; seed it.
start_seed=$(date +%s.%N)
psql -q -v ON_ERROR_STOP=1 "$url" -f "$here/bench/reports_seed.sql" >/dev/null
echo "seeded in $(echo "$(date +%s.%N) - $start_seed" | bc | cut -c1-5) s:" \
  "$(psql -qtA "$url" -c "SELECT (SELECT count(*) FROM transactions) || ' transactions, ' ||
     (SELECT count(*) FROM loans) || ' loans, ' || (SELECT count(*) FROM loan_events) || ' loan events'")" >&2

auth="$(bench_token)"

# CPU seconds (as clock ticks) used so far by the server and by the
# database cluster's processes, the parallel workers it has reaped included:
# unlike wall time, this hardly moves with the machine's load.
postmaster="$(head -n1 "$(psql -qtA "$admin" -c 'SHOW data_directory')/postmaster.pid")"
cpu_ticks() {
  { awk '{print $14 + $15}' "/proc/$server_pid/stat"
    awk '{print $14 + $15 + $16 + $17}' "/proc/$postmaster/stat"
    for p in $(pgrep -P "$postmaster"); do awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null; done
  } | awk '{s += $1} END {print s}'
}
hz="$(getconf CLK_TCK)"

time_route() {  # path
  local before after
  curl -sf -o /dev/null -H "$auth" "http://127.0.0.1:$port$1" || { echo "failed: $1" >&2; exit 1; }
  before="$(cpu_ticks)"
  for _ in $(seq 1 "$runs"); do
    curl -s -o /dev/null -w '%{time_total}\n' -H "$auth" "http://127.0.0.1:$port$1"
  done >"$work/times"
  after="$(cpu_ticks)"
  sort -n "$work/times" | awk -v p="$1" -v cpu="$(( (after - before) * 1000 / hz / runs ))" \
    '{t[NR] = $1 * 1000}
    END {printf "| %s | %.1f | %.1f | %.1f | %s |\n", p, t[1], t[int((NR + 1) / 2)], t[NR], cpu}'
}

echo "| route | fastest ms | median ms | slowest ms | CPU ms per request |"
echo "|---|---|---|---|---|"
time_route "/api/reports/summary?start=2025-01-01&end=2025-12-31"
time_route "/api/reports/loan-book"
time_route "/api/reports/summary?start=2025-06-15&end=2025-06-15"
time_route "/api/reports/by-day?start=2025-01-01&end=2025-12-31"
time_route "/api/reports/form-8300?start=2025-01-01&end=2025-12-31"
time_route "/api/reports/registers?start=2025-12-01&end=2025-12-31"
time_route "/api/reports/sales-tax?start=2025-01-01&end=2025-12-31"

# Reference for the machine's state: one plain scan summing every
# transaction's amount, as psql sees it.
for _ in $(seq 1 "$runs"); do
  psql -qtA "$url" -c '\timing on' -c 'SELECT sum(amount) FROM transactions' | awk '/^Time:/ {print $2}'
done | sort -n | awk '{t[NR] = $1}
  END {printf "| reference: SELECT sum(amount) FROM transactions | %.1f | %.1f | %.1f | |\n", t[1], t[int((NR + 1) / 2)], t[NR]}'
