#!/usr/bin/env bash
# Who holds the bodies budget, two builds one after the other in one run
# (bench/door.py does the clients):
# - the shop (plain HTTP on a scratch database), an unsigned device
#   holding 700 open-route heads of 64 KiB from 127.0.0.2 (and smaller ones
#   into what they leave), trickling a byte every 5 s; measured: one
#   clerk's loans and another's customer writes;
# - the same, one signed-in clerk holding 42 photo uploads of 2 MiB and as
#   many of 300 KiB as it is given;
# - the Hub (`--hub`, plain HTTP), 74 made-up store pushes (one of 32 MiB,
#   73 of 174,000 bytes, and smaller ones) on its main port; measured: the
#   owner's sign-ins
#   on the local console.
# Each measure runs BENCH_SECONDS quiet, then BENCH_SECONDS under the flood
# (5 s after it began). Per build and case it prints the requests served
# (200) of those sent, their p99 quiet and under the flood and its ratio,
# and how many of the flood's connections held a place at the end.
#
#   bench/door.sh REF [build-dir]    REF: any commit (built in a scratch
#                                    folder as bench/ab.sh does)
#
#   BENCH_SECONDS  each measure (default 20)
#   BENCH_PORT     first port (default 18731; the Hub takes three from it)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
ref="${1:?usage: bench/door.sh REF [build-dir]}"
build="${2:-$here/build}"
[ -x "$build/corvance" ] || { echo "no server at $build/corvance; build first" >&2; exit 1; }
seconds="${BENCH_SECONDS:-20}"
base_port="${BENCH_PORT:-18731}"
# 700 connections and their answers, in the servers and in the clients.
ulimit -n "$(ulimit -Hn)"

. "$here/bench/common.sh"
bench_ref_build "$ref" "$build"

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
bench_pair_setup corvance_door
hub_pid=""
hub_db=""
stop_hub() {
  [ -n "$hub_pid" ] && kill "$hub_pid" 2>/dev/null && wait "$hub_pid" 2>/dev/null || true
  [ -n "$hub_db" ] && psql -q "$admin" -c "DROP DATABASE IF EXISTS $hub_db WITH (FORCE)" >/dev/null 2>&1 || true
  hub_pid=""
  hub_db=""
}
trap 'stop_hub; bench_pair_cleanup' EXIT

# A line of door.py's key=value pairs, as a table row.
row() {  # build case label-of-measured key-prefix...
  local name="$1" case="$2" line="$3"
  shift 3
  declare -A f=()
  for kv in $line; do f[${kv%%=*}]="${kv#*=}"; done
  for k in "$@"; do
    ratio="$(awk -v q="${f[${k}_quiet_p99]}" -v l="${f[${k}_flood_p99]}" 'BEGIN {if (q > 0 && l > 0) printf "%.2f", l / q; else print "-"}')"
    echo "| $name | $case | $k | ${f[${k}_quiet]} | ${f[${k}_quiet_p99]} | ${f[${k}_flood]} | ${f[${k}_flood_p99]} | $ratio | ${f[flood_held]} |"
  done
}

echo
echo "REF $sha ($ref_build/corvance) against the current build ($build/corvance), ${seconds} s each measure"
echo
echo "| build | flood | measured | served quiet | p99 quiet (ms) | served under flood | p99 under flood (ms) | p99 ratio | flood holding a place at the end |"
echo "|---|---|---|---|---|---|---|---|---|"
port="$base_port"
for name in ref cur; do
  bin="$build/corvance"
  [ "$name" = ref ] && bin="$ref_build/corvance"
  export CORVANCE_DATA_DIR="$work/data-$name"
  bench_pair_start "$name" "$bin" "$port"
  url="${urls[$name]}"
  auth="${tokens[$name]}"
  api="http://127.0.0.1:$port/api"
  clerk_a="$(bench_token associate)"
  clerk_b="$(bench_token associate)"
  flooder="$(bench_token associate)"
  bench_pledge_setup "$auth" "$api"
  item="$(psql -qtA "$url" -c "INSERT INTO items (description) VALUES ('Camera') RETURNING id" | head -n1)"

  line="$(python3 "$here/bench/door.py" shop-stranger "$port" "$clerk_a" "$clerk_b" "$loan_body" "$seconds")"
  row "$name" "700 unsigned heads" "$line" loans customers
  bench_fresh_drawer
  line="$(python3 "$here/bench/door.py" shop-clerk "$port" "$clerk_a" "$clerk_b" "$loan_body" "$seconds" "$flooder" "$item")"
  row "$name" "one clerk's uploads" "$line" loans customers
  kill "${pid_of[$name]}" 2>/dev/null && wait "${pid_of[$name]}" 2>/dev/null || true

  hub_db="corvance_door_hub_$$"
  bench_hub_start "$bin" "$work/hub-$name" "$hub_db" "$((port + 10))" "$work/hub-$name.log"
  line="$(python3 "$here/bench/door.py" hub "$((port + 10))" "$((port + 11))" "$seconds")"
  row "$name" "74 made-up pushes" "$line" owner_signins
  stop_hub
  port=$(( port + 1 ))
done
echo
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
