#!/usr/bin/env bash
# Heavy answers against everyone else's, two builds side by side, in one
# of two cases (BENCH_CASE):
#
# readers (default): a shop of BENCH_ROWS transactions (100,000 by
#   default); BENCH_CLERKS associates (8) keep 4 connections each on GET
#   /api/transactions/export.csv, every one read at 25 KB/s and asked again
#   0.5 s after any 503 (bench/heavy_shares.py readers); every 2 s a
#   manager exports the audit log, an admin the transaction log and the
#   owner downloads a backup. Counted: how many of those were served whole
#   within 2x their quiet time.
# productions: a shop of BENCH_ROWS transactions (1,000,000 by default);
#   BENCH_ROUNDS times (4), two managers ask for 2 whole transaction
#   exports each at once and a third manager one more a second later
#   (bench/heavy_shares.py productions). Counted: the third's exports
#   served whole, their slowest time, and the 503s.
#
# closed: a shop of BENCH_ROWS transactions (1,000,000 by default);
#   BENCH_CLOSERS associates (6) each send two asks for the transaction
#   export and close their connections at once, again every 5 s, while a
#   manager asks for the same export BENCH_TRIES times (10), one after
#   another (bench/heavy_shares.py closed). Counted: the manager's exports
#   served whole within 2x of one alone, served whole at all, the slowest.
#
# In all, the counter's writes (POST /api/loans, wrk at 4 connections for
# BENCH_DURATION) quiet and under that load, with their p99 and its ratio
# to quiet.
#
#   bench/heavy_shares.sh REF [build-dir]   REF: any commit (built in a
#                                           scratch folder as bench/ab.sh
#                                           does); build-dir: the current
#                                           build (default: build)
#
#   BENCH_CASE      readers, productions or closed (default readers)
#   BENCH_ROWS      transactions seeded (default 100000; 1000000 for
#                   productions and closed)
#   BENCH_CLERKS    slow clerks (default 8)
#   BENCH_CLOSERS   people whose asks close (default 6)
#   BENCH_TRIES     the manager's exports in the closed case (default 10)
#   BENCH_ROUNDS    rounds of productions (default 4)
#   BENCH_DURATION  each wrk run (default 20s)
#   BENCH_PORT      first of the two server ports (default 18471)
#   BENCH_JOBS      compile jobs for REF's build (default 8)
#   HEAVY_SHARES_TRACE  a file each attempt of the readers case, and the
#                   loans' start and end, are added to (unset: none)
#   HEAVY_SHARES_FROM_START=1  the readers case's attempts begin 2 s after
#                   the slow readers, while their exports are being
#                   written (unset: once all read, or 60 s)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
ref="${1:?usage: bench/heavy_shares.sh REF [build-dir]}"
build="${2:-$here/build}"
[ -x "$build/corvance" ] || { echo "no server at $build/corvance; build first" >&2; exit 1; }
case="${BENCH_CASE:-readers}"
if [ "$case" = readers ]; then rows="${BENCH_ROWS:-100000}"; else rows="${BENCH_ROWS:-1000000}"; fi
clerks="${BENCH_CLERKS:-8}"
closers="${BENCH_CLOSERS:-6}"
tries="${BENCH_TRIES:-10}"
rounds="${BENCH_ROUNDS:-4}"
duration="${BENCH_DURATION:-20s}"
base_port="${BENCH_PORT:-18471}"

. "$here/bench/common.sh"
bench_ref_build "$ref" "$build"

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
bench_pair_setup corvance_shares

echo
echo "REF $sha ($ref_build/corvance) against the current build ($build/corvance), $rows transactions, case $case"
echo
if [ "$case" = productions ]; then
  echo "| build | loans quiet (/s, p99) | loans under the productions (/s, p99) | p99 ratio | third's exports served whole (slowest) | managers' exports whole | 503s |"
  echo "|---|---|---|---|---|---|---|"
elif [ "$case" = closed ]; then
  echo "| build | loans quiet (/s, p99) | loans beside the closed asks (/s, p99) | p99 ratio | manager's exports within 2x / whole / asked (slowest/quiet) | closed asks sent |"
  echo "|---|---|---|---|---|---|"
else
  echo "| build | loans quiet (/s, p99) | loans under the slow readers (/s, p99) | p99 ratio | owner's downloads within 2x / whole / asked (slowest/quiet) | manager's exports | admin's exports | slow readers served / 503 | the line's 503s' Retry-After (median, most) |"
  echo "|---|---|---|---|---|---|---|---|---|"
fi
port="$base_port"
for name in ref cur; do
  bin="$build/corvance"
  [ "$name" = ref ] && bin="$ref_build/corvance"
  # A data folder of its own: another run of the same build may be serving
  # from the one beside its binary.
  export CORVANCE_DATA_DIR="$work/data-$name"
  bench_pair_start "$name" "$bin" "$port"
  url="${urls[$name]}"
  auth="${tokens[$name]}"
  api="http://127.0.0.1:$port/api"
  clerk_auth=()
  for _ in $(seq "$clerks"); do clerk_auth+=("$(bench_token associate)"); done
  admin_auth="$(bench_token admin)"
  owner_auth="$(bench_token admin)"
  m1="$(bench_token manager)"
  m2="$(bench_token manager)"
  closer_auth=()
  for _ in $(seq "$closers"); do closer_auth+=("$(bench_token associate)"); done
  psql -q "$url" >/dev/null <<SQL
SET session_replication_role = replica;
INSERT INTO customers (first_name, last_name) VALUES ('Sam', 'Seller');
INSERT INTO items (description) VALUES ('Gold ring');
INSERT INTO transactions (type, customer_id, item_id, employee_id, amount, tender_type, created_at, notes)
SELECT 'sale', (SELECT min(id) FROM customers), (SELECT min(id) FROM items), (SELECT min(id) FROM employees),
       (n % 500) + 0.25, 'cash', timestamp '2025-01-01' + n * interval '1 minute',
       'Sold over the counter, ticket ' || n || ', paid in full, receipt printed'
FROM generate_series(1, $rows) AS n;
SQL
  if [ "$case" = readers ]; then
    curl -sf -o /dev/null -X POST -H "$owner_auth" "$api/backups/create"
    backup="$(curl -sf -H "$owner_auth" "$api/backups/list" | python3 -c '
import json, sys
rows = json.load(sys.stdin)
rows = rows if isinstance(rows, list) else rows.get("backups", [])
print(next(r["filename"] for r in rows if r.get("filename")))')"
  fi
  bench_pledge_setup "$auth" "$api"

  bench_fresh_drawer
  read -r q_rps q_p99 _ <<<"$(wrk_run 4 /api/loans "$work/loan.lua")"

  if [ "$case" = productions ]; then
    python3 "$here/bench/heavy_shares.py" productions "$port" "$rounds" "$m1" "$m2" "$auth" \
      >"$work/$name.shares" 2>"$work/$name.quiet" &
    load=$!
    sleep 3  # the four are being written
    bench_fresh_drawer
    read -r l_rps l_p99 _ <<<"$(wrk_run 4 /api/loans "$work/loan.lua")"
    wait "$load"
  elif [ "$case" = closed ]; then
    python3 "$here/bench/heavy_shares.py" closed "$port" "$tries" "$m1" "${closer_auth[@]}" \
      >"$work/$name.shares" 2>"$work/$name.quiet" &
    load=$!
    until grep -q quiet "$work/$name.quiet" 2>/dev/null || ! kill -0 "$load" 2>/dev/null; do sleep 0.5; done
    sleep 5  # the closed asks and the manager's are under way
    bench_fresh_drawer
    read -r l_rps l_p99 _ <<<"$(wrk_run 4 /api/loans "$work/loan.lua")"
    wait "$load"
  else
    load_s=$(( ${duration%s} + 60 ))
    python3 "$here/bench/heavy_shares.py" readers "$port" "$load_s" "$owner_auth" "$admin_auth" "$auth" \
      "$backup" "${clerk_auth[@]}" >"$work/$name.shares" 2>"$work/$name.quiet" &
    load=$!
    # The quiet times are taken first, then the slow readers start.
    until grep -q quiet "$work/$name.quiet" 2>/dev/null || ! kill -0 "$load" 2>/dev/null; do sleep 0.5; done
    sleep 40  # the slow readers are reading by now (their files written)
    bench_fresh_drawer
    [ -n "${HEAVY_SHARES_TRACE:-}" ] && echo "$(date +%s.%N) $name wrk starts" >>"$HEAVY_SHARES_TRACE"
    read -r l_rps l_p99 _ <<<"$(wrk_run 4 /api/loans "$work/loan.lua")"
    [ -n "${HEAVY_SHARES_TRACE:-}" ] && echo "$(date +%s.%N) $name wrk ends" >>"$HEAVY_SHARES_TRACE"
    wait "$load"
  fi
  ratio="$(awk -v q="$q_p99" -v l="$l_p99" 'function ms(v) {
      if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    BEGIN {printf "%.2f", ms(l) / ms(q)}')"
  if [ "$case" = productions ]; then
    read -r _ third third_s _ firsts _ refused <"$work/$name.shares"
    echo "| $name | $q_rps, $q_p99 | $l_rps, $l_p99 | $ratio | $third (${third_s} s) | $firsts | $refused |"
  elif [ "$case" = closed ]; then
    read -r _ manager manager_r _ sent <"$work/$name.shares"
    echo "| $name | $q_rps, $q_p99 | $l_rps, $l_p99 | $ratio | $manager ($manager_r) | $sent |"
  else
    read -r _ owner owner_r _ manager manager_r _ adm adm_r _ slow_served slow_503 _ told_med told_max \
      <"$work/$name.shares"
    echo "| $name | $q_rps, $q_p99 | $l_rps, $l_p99 | $ratio | $owner ($owner_r) | $manager ($manager_r) | $adm ($adm_r) | $slow_served / $slow_503 | $told_med s, $told_max s |"
  fi
  echo "  $name: $(cat "$work/$name.quiet")" >&2
  kill "${pid_of[$name]}" 2>/dev/null && wait "${pid_of[$name]}" 2>/dev/null || true
  port=$(( port + 1 ))
done
echo
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
