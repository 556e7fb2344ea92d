#!/usr/bin/env bash
# What the bodies budget's bookkeeping costs an upload: the time of one
# normal photo upload (POST /api/items/{id}/photos, one photo of
# BENCH_PHOTO_BYTES, 4 MB by default) and of one restore upload (POST
# /api/backups/upload-restore of a BENCH_RESTORE_BYTES file, 64 MiB by
# default, without confirm: the body read, written to its file and checked,
# nothing restored), on this build and on REF side by side on one private
# cluster, the two servers taking turns BENCH_ROUNDS times (default 15).
# Prints the medians of curl's total time and their ratios.
#
#   bench/door_uploads.sh REF [build-dir]   REF built as bench/ab.sh does
#
#   BENCH_PORT   first of the two server ports (default 18831)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
ref="${1:?usage: bench/door_uploads.sh REF [build-dir]}"
build="${2:-$here/build}"
[ -x "$build/corvance" ] || { echo "no server at $build/corvance; build first" >&2; exit 1; }
rounds="${BENCH_ROUNDS:-15}"
photo_bytes="${BENCH_PHOTO_BYTES:-4000000}"
restore_bytes="${BENCH_RESTORE_BYTES:-67108864}"
base_port="${BENCH_PORT:-18831}"

. "$here/bench/common.sh"
bench_ref_build "$ref" "$build"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
bench_pair_setup corvance_uploads
bench_pair_start ref "$ref_build/corvance" "$base_port"
bench_pair_start cur "$build/corvance" "$((base_port + 1))"

{ printf '\x89PNG\r\n\x1a\n'; head -c "$((photo_bytes - 8))" /dev/zero | tr '\0' p; } >"$work/photo.png"
{ printf -- '-- PostgreSQL database dump\n'; head -c "$((restore_bytes - 28))" /dev/zero | tr '\0' '-'; } >"$work/backup.sql"
declare -A item admin_of
for b in ref cur; do
  api="http://127.0.0.1:${ports[$b]}/api"
  item[$b]="$(curl -sf -H "${tokens[$b]}" -H 'Content-Type: application/json' \
    -d '{"description":"Bench camera"}' "$api/items" | python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])')"
  admin_of[$b]="$(url="${urls[$b]}" bench_token admin)"
done

# One upload; prints curl's total time in ms, or fails the run.
timed() {  # build kind
  local api="http://127.0.0.1:${ports[$1]}/api" out status time
  if [ "$2" = photo ]; then
    out="$(curl -s -o /dev/null -w '%{http_code} %{time_total}' -H "${tokens[$1]}" \
      -F "files=@$work/photo.png;type=image/png" "$api/items/${item[$1]}/photos")"
  else
    out="$(curl -s -o /dev/null -w '%{http_code} %{time_total}' -H "${admin_of[$1]}" \
      -F "file=@$work/backup.sql;filename=bench.sql" "$api/backups/upload-restore")"
  fi
  read -r status time <<<"$out"
  [ "$status" = 200 ] || { echo "$1 $2: answered $status" >&2; exit 1; }
  awk -v t="$time" 'BEGIN { printf "%.1f\n", t * 1000 }'
}

median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

for kind in photo restore; do
  : >"$work/$kind.ref"
  : >"$work/$kind.cur"
  timed ref "$kind" >/dev/null
  timed cur "$kind" >/dev/null
  for _ in $(seq 1 "$rounds"); do
    timed ref "$kind" >>"$work/$kind.ref"
    timed cur "$kind" >>"$work/$kind.cur"
  done
done

echo "| upload | ref median (ms) | cur median (ms) | cur / ref |"
echo "|---|---|---|---|"
for kind in photo restore; do
  r="$(median <"$work/$kind.ref")"
  c="$(median <"$work/$kind.cur")"
  echo "| $kind | $r | $c | $(awk -v r="$r" -v c="$c" 'BEGIN { printf "%.2f", c / r }') |"
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
