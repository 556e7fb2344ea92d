#!/usr/bin/env bash
# The server's memory under a flood of large uploads, two builds side by
# side: BENCH_FLOOD_ROUNDS rounds (default 3) of BENCH_AT_ONCE photo uploads
# (POST /api/items/{id}/photos, one file of 10 MiB less 4 KiB of random
# bytes each) and as many ID scans (POST /api/customers/scan-barcode-image,
# a 10 MB grey PNG of noise: a real picture with no barcode) sent at once,
# 40 of each by default. For each round: the answers' statuses (and whether
# every 503 carried Retry-After), the resident set before, the peak (VmHWM,
# reset just before) and the resident set 3 s after the last answer.
#
# Then a normal photo upload and a normal scan, one at a time (the 12 MP
# photo bench/pictures.cpp writes, about 3 MB), the two servers taking
# turns BENCH_ROUNDS times (default 15): the median wall times and their
# ratio, current over REF.
#
#   bench/upload_flood.sh REF [build-dir]   REF: any commit (built in a
#                                           scratch folder as bench/ab.sh
#                                           does); build-dir: the current
#                                           build (default: build)
#
#   BENCH_PORT   first of the two server ports (default 18471)
#   BENCH_JOBS   compile jobs for REF's build (default 8)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
ref="${1:?usage: bench/upload_flood.sh REF [build-dir]}"
build="${2:-$here/build}"
[ -x "$build/corvance" ] || { echo "no server at $build/corvance; build first" >&2; exit 1; }
at_once="${BENCH_AT_ONCE:-40}"
rounds="${BENCH_FLOOD_ROUNDS:-3}"
base_port="${BENCH_PORT:-18471}"

. "$here/bench/common.sh"  # bench_ref_build, bench_pair_setup, bench_pair_start
bench_ref_build "$ref" "$build"

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
bench_pair_setup corvance_flood
bench_pair_start ref "$ref_build/corvance" "$base_port"
bench_pair_start cur "$build/corvance" "$(( base_port + 1 ))"

# The pictures, written once: the flood's two, and the normal photo.
head -c $(( 10 * 1048576 - 4096 )) /dev/urandom >"$work/photo"
python3 - "$work/scan.png" <<'EOF'
import random, struct, sys, zlib
side = 3200
random.seed(7)
rows = b"".join(b"\0" + random.randbytes(side) for _ in range(side))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 0, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b"")
open(sys.argv[1], "wb").write(png)
EOF
g++ -O2 -std=c++20 "$here/bench/pictures.cpp" -ljpeg -lz -o "$work/pictures"
mkdir -p "$work/pics"
"$work/pictures" "$work/pics" >/dev/null
normal="$work/pics/colour_12mp_420_baseline.jpg"

declare -A item
for name in ref cur; do
  item[$name]="$(curl -sf -H "${tokens[$name]}" -H 'Content-Type: application/json' -d '{"description":"Bench camera"}' \
    "http://127.0.0.1:${ports[$name]}/api/items" | sed -E 's/^\{"id":([0-9]+).*/\1/')"
done
photo_on() {  # name file out: the status
  curl -s -o "$3" -w '%{http_code}\n' -H "${tokens[$1]}" -F "files=@$2;type=image/jpeg" \
    "http://127.0.0.1:${ports[$1]}/api/items/${item[$1]}/photos"
}
scan_on() {  # name file type out: the status
  curl -s -D "$4.head" -o "$4" -w '%{http_code}\n' -H "${tokens[$1]}" -F "file=@$2;type=$3" \
    "http://127.0.0.1:${ports[$1]}/api/customers/scan-barcode-image"
}
kb() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$2/status"; }

echo
echo "REF $sha ($ref_build/corvance) against the current build ($build/corvance)"
echo
echo "| build | round | answers | 503 without Retry-After | RSS before | peak RSS | peak above idle | 3 s after | after above before |"
echo "|---|---|---|---|---|---|---|---|---|"
for name in ref cur; do
  pid="${pid_of[$name]}"
  photo_on "$name" "$work/photo" /dev/null >/dev/null  # warm: one of each
  scan_on "$name" "$work/scan.png" image/png "$work/warm" >/dev/null
  sleep 3
  idle=$(kb VmRSS "$pid")
  for round in $(seq 1 "$rounds"); do
    before=$(kb VmRSS "$pid")
    echo 5 >"/proc/$pid/clear_refs"
    senders=()
    for i in $(seq 1 "$at_once"); do
      photo_on "$name" "$work/photo" "$work/p.$i" >"$work/code.p.$i" &
      senders+=($!)
      scan_on "$name" "$work/scan.png" image/png "$work/s.$i" >"$work/code.s.$i" &
      senders+=($!)
    done
    for s in "${senders[@]}"; do wait "$s" || true; done
    peak=$(kb VmHWM "$pid")
    sleep 3
    after=$(kb VmRSS "$pid")
    answers="$(cat "$work"/code.* | sort | uniq -c | awk '{printf "%s%s x%s", sep, $2, $1; sep=", "}')"
    bare=0
    for h in "$work"/s.*.head; do
      if grep -q '^HTTP/1.1 503' "$h" && ! grep -qi '^retry-after:' "$h"; then bare=$(( bare + 1 )); fi
    done
    rm -f "$work"/code.* "$work"/p.* "$work"/s.*
    echo "| $name | $round | $answers | $bare | $(( before / 1024 )) MiB | $(( peak / 1024 )) MiB |" \
      "$(( (peak - idle) / 1024 )) MiB | $(( after / 1024 )) MiB | $(( (after - before) / 1024 )) MiB |"
  done
  psql -q "${urls[$name]}" -c "DELETE FROM item_photos" >/dev/null
done

# A normal upload and a normal scan, the two builds taking turns.
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
timed() {  # command...: wall seconds
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }'
}
declare -A runs
for _ in $(seq 1 "${BENCH_ROUNDS:-15}"); do
  for name in ref cur; do
    runs[$name.photo]+="$(timed photo_on "$name" "$normal" /dev/null)"$'\n'
    runs[$name.scan]+="$(timed scan_on "$name" "$normal" image/jpeg "$work/n")"$'\n'
  done
done
echo
echo "Normal requests, $(basename "$normal") ($(( $(stat -c %s "$normal") / 1024 )) KB), ${BENCH_ROUNDS:-15} turns each:"
echo
echo "| request | ref wall s (median) | cur wall s (median) | cur / ref |"
echo "|---|---|---|---|"
for what in photo scan; do
  a="$(median <<<"${runs[ref.$what]}")"
  b="$(median <<<"${runs[cur.$what]}")"
  echo "| $what | $a | $b | $(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", b / a }') |"
done
echo
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
