#!/usr/bin/env bash
# The server's memory while it sends a large export, two builds side by
# side: GET /api/audit/export.csv of BENCH_ROWS audit events (100,000 by
# default, the export's cap), read by curl at full speed, measured as the
# server's peak resident set (VmHWM, reset just before) against its resident
# set before, with the answer's framing and wall time; then read at 1 MiB/s
# and given up after 4 s, with the resident set three seconds in (what the
# answer holds while it goes out); then BENCH_CROWD exports at once (a
# quarter of them read at 16 KiB/s and given up after 6 s, the rest at full
# speed), with the answers' statuses, the peak and the resident set two
# seconds after the last has ended. Both builds' files are checked to be
# the same bytes.
#
#   bench/export_memory.sh REF [build-dir]   REF: any commit (built in a
#                                            scratch folder as bench/ab.sh
#                                            does); build-dir: the current
#                                            build (default: build)
#
#   BENCH_ROWS   audit events seeded in each database (default 100000)
#   BENCH_PORT   first of the two server ports (default 18451)
#   BENCH_JOBS   compile jobs for REF's build (default 8)
#   BENCH_CROWD  exports at once in the last measurement (default 20)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
ref="${1:?usage: bench/export_memory.sh REF [build-dir]}"
build="${2:-$here/build}"
[ -x "$build/corvance" ] || { echo "no server at $build/corvance; build first" >&2; exit 1; }
rows="${BENCH_ROWS:-100000}"
crowd="${BENCH_CROWD:-20}"
base_port="${BENCH_PORT:-18451}"

. "$here/bench/common.sh"  # bench_ref_build, bench_pair_setup, bench_pair_start
bench_ref_build "$ref" "$build"

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
bench_pair_setup corvance_export

# Each measurement on a server of its own, started on a database of its
# own: what an earlier export left to the allocator counts in no figure.
# Events as the trail holds them: an employee's name, an action, an entity
# and a detail of a few words (about 110 bytes a line).
fresh_server() {  # <name> <binary> <port>
  bench_pair_start "$1" "$2" "$3"
  psql -q "${urls[$1]}" -c "INSERT INTO audit_log (occurred_at, employee_id, action, entity_type, entity_id, detail, ip_address)
    SELECT timestamp '2026-01-01' + n * interval '1 second', (SELECT max(id) FROM employees), 'loan.renew', 'loan', n,
           'Renewed loan #' || n || ' for 30 days, fee 12.50', '192.168.1.' || (n % 250)
    FROM generate_series(1, $rows) AS n" >/dev/null
}

kb() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$2/status"; }
echo
echo "REF $sha ($ref_build/corvance) against the current build ($build/corvance), $rows audit events"
echo
echo "| build | client | framing | bytes | wall | RSS before | peak RSS | peak above before | held while sending |"
echo "|---|---|---|---|---|---|---|---|---|"
port="$base_port"
for name in ref cur; do
  bin="$build/corvance"
  [ "$name" = ref ] && bin="$ref_build/corvance"
  for client in "full speed" "1 MiB/s for 4 s" "$crowd at once"; do
    run="$name$port"
    fresh_server "$run" "$bin" "$port"
    pid="${pid_of[$run]}"
    url="http://127.0.0.1:$port/api/audit/export.csv"
    port=$(( port + 1 ))
    curl -sf -o /dev/null -H "${tokens[$run]}" "$url?action_prefix=none."  # warm
    before=$(kb VmRSS "$pid")
    echo 5 >"/proc/$pid/clear_refs"
    if [ "$client" = "full speed" ]; then
      t0=$(date +%s%N)
      curl -sf -D "$work/$name.head" -o "$work/$name.csv" -H "${tokens[$run]}" "$url?action_prefix=loan."
      t1=$(date +%s%N)
      wall="$(( (t1 - t0) / 1000000 )) ms"
      bytes=$(stat -c %s "$work/$name.csv")
      held=""
    elif [ "$client" = "$crowd at once" ]; then
      slow=$(( crowd / 4 ))
      readers=()
      for i in $(seq 1 "$crowd"); do
        if [ "$i" -le "$slow" ]; then
          curl -s --limit-rate 16K --max-time 6 -o /dev/null -w '%{http_code}\n' -H "${tokens[$run]}" \
            "$url?action_prefix=loan." >"$work/crowd.$i" &
        else
          curl -s -o /dev/null -w '%{http_code}\n' -H "${tokens[$run]}" "$url?action_prefix=loan." >"$work/crowd.$i" &
        fi
        readers+=($!)
      done
      t0=$(date +%s%N)
      for r in "${readers[@]}"; do wait "$r" || true; done
      t1=$(date +%s%N)
      sleep 2
      wall="$(( (t1 - t0) / 1000000 )) ms"
      held="after: $(( ($(kb VmRSS "$pid") - before) / 1024 )) MiB above before"
      bytes="$(cat "$work"/crowd.* | sort | uniq -c | awk '{printf "%s%s x%s", sep, $2, $1; sep=", "}')"
      rm -f "$work"/crowd.*
      : >"$work/$name.head"
    else
      # What the answer holds while a slow client reads it: the resident set
      # three seconds in, against the resident set before.
      curl -s --limit-rate 1M --max-time 4 -D "$work/$name.head" -o /dev/null -H "${tokens[$run]}" \
        "$url?action_prefix=loan." &
      reader=$!
      sleep 3
      held="$(( ($(kb VmRSS "$pid") - before) / 1024 )) MiB"
      wait "$reader" || true
      wall="(cut off)"
      bytes=""
    fi
    peak=$(kb VmHWM "$pid")
    framing="$(awk 'tolower($1) == "content-length:" {print "Content-Length " $2} tolower($1) == "transfer-encoding:" {print $2}' \
      "$work/$name.head" | tr -d '\r')"
    echo "| $name | $client | ${framing:-none} | $bytes | $wall | $(( before / 1024 )) MiB | $(( peak / 1024 )) MiB | $(( (peak - before) / 1024 )) MiB | $held |"
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
done
echo
if cmp -s "$work/ref.csv" "$work/cur.csv"; then echo "files: the same bytes"; else echo "files: DIFFER"; fi
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
