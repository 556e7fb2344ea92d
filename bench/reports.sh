#!/usr/bin/env bash
# Report timings over a seeded year: a scratch database migrated to head by
# the server itself, seeded by bench/reports_seed.sql, then each report
# route asked BENCH_RUNS times (default 15) over HTTP on 127.0.0.1.
#
#   bench/reports.sh [build-dir]        (default: build)
#
# Prints one table row per route: fastest, median and slowest wall time of
# the whole request as curl sees it. With BENCH_KEEP=1 the database is left
# for EXPLAIN and its name printed.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
[ -x "$build/corvance" ] || { echo "no server at $build/corvance; build first" >&2; exit 1; }

admin="$("$here/scripts/pg")"
base="${admin%/*}"
db="corvance_reports_bench_$$"
url="$base/$db"
port="${BENCH_PORT:-18437}"
runs="${BENCH_RUNS:-15}"
salt="bench-salt-$$"

psql -q "$admin" -c "CREATE DATABASE $db"
cleanup() {
  [ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  if [ "${BENCH_KEEP:-0}" = 1 ]; then
    echo "kept database: $url" >&2
  else
    psql -q "$admin" -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null 2>&1 || true
  fi
  rm -rf "${work:-}"
}
trap cleanup EXIT

work="$(mktemp -d)"
DATABASE_URL="$url" PIN_SALT="$salt" TLS_ENABLED=0 PORT="$port" BACKUP_DIR="$work" \
  BACKUP_AUTO=0 SYNC_LOOP=0 "$build/corvance" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do
  curl -sf "http://127.0.0.1:$port/api/health" >/dev/null 2>&1 && break
  sleep 0.2
done
curl -sf "http://127.0.0.1:$port/api/health" >/dev/null || { cat "$work/server.log"; exit 1; }

# The server has migrated the database; seed it.
start_seed=$(date +%s.%N)
psql -q -v ON_ERROR_STOP=1 "$url" -f "$here/bench/reports_seed.sql" >/dev/null
echo "seeded in $(echo "$(date +%s.%N) - $start_seed" | bc | cut -c1-5) s:" \
  "$(psql -qtA "$url" -c "SELECT (SELECT count(*) FROM transactions) || ' transactions, ' ||
     (SELECT count(*) FROM loans) || ' loans, ' || (SELECT count(*) FROM loan_events) || ' loan events'")" >&2

# A manager's token, signed with the server's PIN_SALT.
id="$(psql -qtA "$url" -c "INSERT INTO employees (first_name, last_name, pin_hash, role, is_active)
  VALUES ('Bench', 'Mark', repeat('0', 64), 'manager', true) RETURNING id" | head -n1)"
b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }
body="$(printf '{"sub":%s,"role":"manager","exp":%s}' "$id" "$(( $(date +%s) + 3600 ))" | b64url)"
sig="$(printf '%s' "$body" | openssl dgst -sha256 -hmac "$salt" -binary | b64url)"
auth="Authorization: Bearer $body.$sig"

time_route() {  # path
  local t
  curl -sf -o /dev/null -H "$auth" "http://127.0.0.1:$port$1" || { echo "failed: $1" >&2; exit 1; }
  for _ in $(seq 1 "$runs"); do
    curl -s -o /dev/null -w '%{time_total}\n' -H "$auth" "http://127.0.0.1:$port$1"
  done | sort -n | awk -v p="$1" '{t[NR] = $1 * 1000}
    END {printf "| %s | %.1f | %.1f | %.1f |\n", p, t[1], t[int((NR + 1) / 2)], t[NR]}'
}

echo "| route | fastest ms | median ms | slowest ms |"
echo "|---|---|---|---|"
time_route "/api/reports/summary?start=2025-01-01&end=2025-12-31"
time_route "/api/reports/loan-book"
time_route "/api/reports/summary?start=2025-06-15&end=2025-06-15"
time_route "/api/reports/by-day?start=2025-01-01&end=2025-12-31"
time_route "/api/reports/form-8300?start=2025-01-01&end=2025-12-31"
time_route "/api/reports/registers?start=2025-12-01&end=2025-12-31"
time_route "/api/reports/sales-tax?start=2025-01-01&end=2025-12-31"
