#!/usr/bin/env bash
# Wrong Hub passwords from many addresses, two builds one after the other
# in one run: each Hub (`--hub`, plain HTTP) on a scratch database of the
# private cluster, set up with an owner, then attacked by bench/hub_flood.py
# (FLOOD_ATTACKERS connections, each from its own 127.x address, looping a
# wrong owner password on the main port for FLOOD_S seconds) while wrk's
# four connections ask GET /api/health on that port, as four stores would.
# Before the attack the same wrk run alone gives the quiet figure.
#
#   bench/hub_flood.sh REF [build-dir]
#
#   FLOOD_ATTACKERS  connections of the attack (default 200)
#   FLOOD_S          length of the attack (default 7)
#   FLOOD_ROTATE     tries from one address before a thread moves to a
#                    fresh one (default 0: each keeps its address)
#   FLOOD_PACE       seconds each thread waits between tries (default 0)
#   OWNER_EVERY      seconds between the owner's tries (default 1)
#   BENCH_ROUNDS     turns of the two builds (default 1)
#   BENCH_PORT       first of the three ports of a Hub (default 19210)
#
# REF is built as bench/ab.sh builds it (and shares its build folder). Per
# build and round it prints the Hub's resident memory idle, at its peak
# during the attack, 2 s and 5 s after it, its threads after it, the CPU
# time the attack cost, the health p99 (and requests/s) quiet and under
# attack, the attack's answers by status,
# and how often the owner's right password signed in during the attack (tried
# every OWNER_EVERY seconds from a third of the way on): on the main port
# from the device that signed in there before the attack (its cookie sent
# back), on the main port from a new device, and on the local console.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
ref="${1:?usage: bench/hub_flood.sh REF [build-dir]}"
build="${2:-$here/build}"
[ -x "$build/corvance" ] || { echo "no server at $build/corvance; build first" >&2; exit 1; }
attackers="${FLOOD_ATTACKERS:-200}"
flood_s="${FLOOD_S:-7}"
rotate="${FLOOD_ROTATE:-0}"
pace="${FLOOD_PACE:-0}"
owner_every="${OWNER_EVERY:-1}"
rounds="${BENCH_ROUNDS:-1}"
base_port="${BENCH_PORT:-19210}"

. "$here/bench/common.sh"  # bench_ref_build, wrk_run
bench_ref_build "$ref" "$build"

admin="$("$here/scripts/pg")"
work="$(mktemp -d)"
hub_pid=""
hub_db=""
stop_hub() {
  [ -n "$hub_pid" ] && kill "$hub_pid" 2>/dev/null && wait "$hub_pid" 2>/dev/null || true
  [ -n "$hub_db" ] && psql -q "$admin" -c "DROP DATABASE IF EXISTS $hub_db WITH (FORCE)" >/dev/null 2>&1 || true
  hub_pid=""
  hub_db=""
}
trap 'stop_hub; rm -rf "$work"' EXIT

# start_hub <binary>: a fresh database and data folder, the owner set up on
# the local console.
start_hub() {
  hub_db="corvance_flood_$$"
  rm -rf "$work/hub"
  bench_hub_start "$1" "$work/hub" "$hub_db" "$base_port" "$work/hub.log"
  sleep 2  # past the start-up's own work
}

port="$base_port"
auth="Accept: application/json"  # wrk_run sends one header
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "REF $sha against the current build; $attackers attackers for ${flood_s} s (rotate $rotate, pace $pace s, owner every $owner_every s)"
echo
echo "| round | build | RSS idle | RSS peak | RSS 2 s after | RSS 5 s after | threads after | CPU s | health p99 quiet | health p99 flood | attack answers | owner, known device, main port | owner, new device, main port | owner, local console |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
for round in $(seq 1 "$rounds"); do
  for name in ref cur; do
    if [ "$name" = ref ]; then bin="$ref_build/corvance"; else bin="$build/corvance"; fi
    start_hub "$bin"
    duration="${flood_s}s"
    read -r quiet_rps quiet _ <<<"$(wrk_run 4 /api/health)"
    python3 "$here/bench/hub_flood.py" "$hub_pid" "$base_port" $((base_port + 1)) "$attackers" "$flood_s" \
      "$rotate" "$pace" "$owner_every" >"$work/flood.txt" &
    flood_pid=$!
    sleep 1  # the attack under way
    duration="$((flood_s - 2))s"
    read -r loud_rps loud _ <<<"$(wrk_run 4 /api/health)"
    wait "$flood_pid"
    declare -A f=()
    for kv in $(cat "$work/flood.txt"); do f[${kv%%=*}]="${kv#*=}"; done
    # wrk leaves out what took past its 2 s time-out: a p99 of none
    # answered reads 0.00us.
    echo "| $round | $name | ${f[idle_mb]} MB | ${f[peak_mb]} MB | ${f[after2s_mb]} MB | ${f[after5s_mb]} MB | ${f[threads]} | ${f[cpu_s]} | $quiet ($quiet_rps/s) | $loud ($loud_rps/s) | ${f[answers]} | ${f[owner_known]} | ${f[owner_new]} | ${f[owner_local]} |"
    unset f
    stop_hub
  done
done
echo
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
