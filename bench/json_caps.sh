#!/usr/bin/env bash
# JSON bodies that cost far more than their size, sent by a signed-in
# associate to POST /api/customers/scan-barcode: one object of 80,000 keys
# (about 850 KB), a 20 MB barcode text, and 32 objects of about 215 KB with
# 20,000 keys each at once. First with the default JSON cap (refused from
# the head), then with MAX_JSON_BODY_BYTES at 4 MiB, so that the bodies
# reach the parser and are refused at their 257th member.
#
#   bench/json_caps.sh [build-dir]        (default: build)
#
# Prints per case the answer, curl's wall time, and the server's resident
# memory before and after (VmRSS) and its peak (VmHWM).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
[ -x "$build/corvance" ] || { echo "no server at $build/corvance; build first" >&2; exit 1; }

. "$here/bench/common.sh"
bench_start corvance_json_caps_bench "${BENCH_PORT:-18150}"
auth="$(bench_token associate)"
api="http://127.0.0.1:$port/api/customers/scan-barcode"

awk 'BEGIN { printf "{\"raw\":\"@\""; for (i = 0; i < 80000; i++) printf ",\"k%d\":0", i; print "}" }' >"$work/wide.json"
awk 'BEGIN { printf "{\"raw\":\"@"; for (i = 0; i < 20 * 1024 * 1024 / 64; i++)
  printf "DAQD1234567DCSSMITHDACJOHNxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"; print "\"}" }' >"$work/barcode.json"
awk 'BEGIN { printf "{\"raw\":\"@\""; for (i = 0; i < 20000; i++) printf ",\"k%d\":0", i; print "}" }' >"$work/wide200.json"

rss() { awk -v k="$1" '$1 == k":" {printf "%.1f MB", $2 / 1024}' "/proc/$server_pid/status"; }
one() {  # label file
  local before out
  before="$(rss VmRSS)"
  out="$(curl -s -o /dev/null -w '%{http_code} %{time_total}' -H "$auth" -H 'Content-Type: application/json' \
    --data-binary "@$2" "$api")"
  printf '| %s | %s KB | %s | %.1f ms | %s | %s | %s |\n' "$1" "$(( $(stat -c %s "$2") / 1024 ))" "${out% *}" \
    "$(echo "${out#* } * 1000" | bc -l)" "$before" "$(rss VmRSS)" "$(rss VmHWM)"
}
many() {  # label file count
  local before start secs pids=()
  before="$(rss VmRSS)"
  start=$(date +%s.%N)
  for _ in $(seq 1 "$3"); do
    curl -s -o /dev/null -w '%{http_code}\n' -H "$auth" -H 'Content-Type: application/json' \
      --data-binary "@$2" "$api" >>"$work/codes" &
    pids+=($!)
  done
  wait "${pids[@]}" || true  # the server is a child too
  secs=$(echo "$(date +%s.%N) - $start" | bc -l)
  printf '| %s x%s at once | %s KB each | %s | %.1f ms (all) | %s | %s | %s |\n' "$1" "$3" \
    "$(( $(stat -c %s "$2") / 1024 ))" "$(sort "$work/codes" | uniq -c | awk '{printf "%s %s ", $1, $2}')" \
    "$(echo "$secs * 1000" | bc -l)" "$before" "$(rss VmRSS)" "$(rss VmHWM)"
  rm -f "$work/codes"
}

printf '| case | body | answer | wall | RSS before | RSS after | peak |\n|---|---|---|---|---|---|---|\n'
printf '| **default JSON cap** | | | | | | |\n'
one "80,000-key object" "$work/wide.json"
one "20 MB barcode text" "$work/barcode.json"
many "20,000-key object" "$work/wide200.json" 32

kill "$server_pid" && wait "$server_pid" 2>/dev/null || true
export MAX_JSON_BODY_BYTES=4194304
bench_serve
printf '| **MAX_JSON_BODY_BYTES=4 MiB** | | | | | | |\n'
one "80,000-key object" "$work/wide.json"
many "20,000-key object" "$work/wide200.json" 32
