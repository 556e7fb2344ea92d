#!/usr/bin/env bash
# The server's memory under floods of large requests, builds side by side.
# Each case is BENCH_FLOOD_ROUNDS rounds (default 3) of requests sent at once
# by curl (BENCH_AT_ONCE, default 40, of each kind):
#
#   uploads  photo uploads (POST /api/items/{id}/photos, one file of 10 MiB
#            less 4 KiB of random bytes) and as many ID scans
#            (POST /api/customers/scan-barcode-image, a 10 MB grey PNG of
#            noise: a real picture with no barcode)
#   photos   downloads of a stored 10 MiB photo (GET /api/items/photos/{id}/image)
#   docs     downloads of a stored 10 MiB ID image, sealed at rest
#            (GET /api/documents/{id}/image)
#   mixed    from two associates at once: an eighth of BENCH_AT_ONCE each of
#            uploads, scans, photo and ID image downloads, and two CSV
#            exports each (GET /api/transactions/export.csv)
#   json     JSON bodies just under the 256 KiB cap shaped [{},{},...]
#            (POST /api/customers): tens of thousands of small blocks each
#
# For each round: the answers' statuses (and how many 503s came without
# Retry-After), the peak (VmHWM, reset just before) and the resident set
# 3 s after the last answer, both above the server's idle resident set (read
# once it has served one of each and sat 3 s).
#
# Then a normal photo upload, a normal scan and a normal photo download, one
# at a time (the 12 MP photo bench/pictures.cpp writes, about 1.3 MB), and a
# 10 MiB photo download, REF and the current build taking turns BENCH_ROUNDS
# times (default 15): the median wall times and their ratio, current over REF.
#
#   bench/upload_flood.sh REF [build-dir]   REF: any commit (built in a
#                                           scratch folder as bench/ab.sh
#                                           does); build-dir: the current
#                                           build (default: build)
#
#   BENCH_CASES   the cases, in order (default: uploads photos docs mixed json)
#   BENCH_BASE    a further commit run beside them as "base" (say the current
#                 one without its last change), floods only
#   BENCH_ALLOCATORS=1
#                 the current build (base, when BENCH_BASE is given) also
#                 under other allocator settings, floods only: "arena2" (glibc with at most 2 arenas,
#                 GLIBC_TUNABLES) and "jemalloc" (Debian's libjemalloc2,
#                 LD_PRELOADed, from scripts/packages-test.txt; BENCH_JEMALLOC_CONF, default
#                 background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0)
#   BENCH_PORT    first of the server ports (default 18471)
#   BENCH_JOBS    compile jobs for REF's build (default 8)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
ref="${1:?usage: bench/upload_flood.sh REF [build-dir]}"
build="${2:-$here/build}"
[ -x "$build/corvance" ] || { echo "no server at $build/corvance; build first" >&2; exit 1; }
at_once="${BENCH_AT_ONCE:-40}"
rounds="${BENCH_FLOOD_ROUNDS:-3}"
base_port="${BENCH_PORT:-18471}"
cases="${BENCH_CASES:-uploads photos docs mixed json}"
jemalloc_conf="${BENCH_JEMALLOC_CONF:-background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0}"

. "$here/bench/common.sh"  # bench_ref_build, bench_pair_setup, bench_pair_start
if [ -n "${BENCH_BASE:-}" ]; then
  bench_ref_build "$BENCH_BASE" "$build"
  base_build="$ref_build" base_sha="$sha"
fi
bench_ref_build "$ref" "$build"

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
bench_pair_setup corvance_flood
servers=(ref cur)
start_server() {  # name binary port [VAR=value...]: a server with its own data folder
  local name="$1" bin="$2" port="$3" v
  shift 3
  mkdir -p "$work/$name.data"
  export CORVANCE_DATA_DIR="$work/$name.data"
  for v in "$@"; do export "${v?}"; done
  bench_pair_start "$name" "$bin" "$port"
  unset CORVANCE_DATA_DIR
  for v in "$@"; do unset "${v%%=*}"; done
}
start_server ref "$ref_build/corvance" "$base_port"
start_server cur "$build/corvance" "$(( base_port + 1 ))"
if [ -n "${BENCH_BASE:-}" ]; then
  start_server base "$base_build/corvance" "$(( base_port + 2 ))"
  servers+=(base)
fi
if [ "${BENCH_ALLOCATORS:-0}" = 1 ]; then
  jemalloc="$(ls /usr/lib/x86_64-linux-gnu/libjemalloc.so.2 2>/dev/null || true)"
  [ -n "$jemalloc" ] || { echo "libjemalloc2 is not installed (apt-get install libjemalloc2)" >&2; exit 1; }
  alloc_bin="${base_build:-$build}/corvance"
  start_server arena2 "$alloc_bin" "$(( base_port + 3 ))" GLIBC_TUNABLES=glibc.malloc.arena_max=2
  start_server jemalloc "$alloc_bin" "$(( base_port + 4 ))" LD_PRELOAD="$jemalloc" MALLOC_CONF="$jemalloc_conf"
  servers+=(arena2 jemalloc)
fi

# The files, written once: the flood's photo and scan, the normal photo, and
# the JSON body of small values.
head -c $(( 10 * 1048576 - 4096 )) /dev/urandom >"$work/photo"
python3 - "$work/scan.png" "$work/small.json" <<'EOF'
import random, struct, sys, zlib
side = 3200
random.seed(7)
rows = b"".join(b"\0" + random.randbytes(side) for _ in range(side))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 0, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b"")
open(sys.argv[1], "wb").write(png)
n = (256 * 1024 - 64) // 3
open(sys.argv[2], "w").write("[" + ",".join(["{}"] * n) + "]")
EOF
g++ -O2 -std=c++20 "$here/bench/pictures.cpp" -ljpeg -lz -o "$work/pictures"
mkdir -p "$work/pics"
"$work/pictures" "$work/pics" >/dev/null
normal="$work/pics/colour_12mp_420_baseline.jpg"

api() { echo "http://127.0.0.1:${ports[$1]}/api"; }
id_of() { sed -E 's/^\{"id":([0-9]+).*/\1/'; }
declare -A item clerk2 photo_id normal_id doc_id
for name in "${servers[@]}"; do
  auth="${tokens[$name]}"
  item[$name]="$(curl -sf -H "$auth" -H 'Content-Type: application/json' -d '{"description":"Bench camera"}' \
    "$(api "$name")/items" | id_of)"
  photo_id[$name]="$(curl -sf -H "$auth" -F "files=@$work/photo;type=image/jpeg" \
    "$(api "$name")/items/${item[$name]}/photos" | sed -E 's/^\[\{"id":([0-9]+).*/\1/')"
  normal_id[$name]="$(curl -sf -H "$auth" -F "files=@$normal;type=image/jpeg" \
    "$(api "$name")/items/${item[$name]}/photos" | sed -E 's/^\[\{"id":([0-9]+).*/\1/')"
  customer="$(curl -sf -H "$auth" -H 'Content-Type: application/json' -d '{"first_name":"Bench","last_name":"Flood"}' \
    "$(api "$name")/customers" | id_of)"
  doc_id[$name]="$(curl -sf -H "$auth" -F "file=@$work/photo;type=image/jpeg" \
    "$(api "$name")/customers/$customer/documents" | id_of)"
  clerk2[$name]="$(url="${urls[$name]}" bench_token associate)"
done

photo_on() {  # name file out [auth]: the status
  curl -s -D "$3.head" -o "$3" -w '%{http_code}\n' -H "${4:-${tokens[$1]}}" -F "files=@$2;type=image/jpeg" \
    "$(api "$1")/items/${item[$1]}/photos"
}
scan_on() {  # name file type out [auth]: the status
  curl -s -D "$4.head" -o "$4" -w '%{http_code}\n' -H "${5:-${tokens[$1]}}" -F "file=@$2;type=$3" \
    "$(api "$1")/customers/scan-barcode-image"
}
get_on() {  # name path out [auth]: the status
  curl -s -D "$3.head" -o "$3" -w '%{http_code}\n' -H "${4:-${tokens[$1]}}" "$(api "$1")$2"
}
json_on() {  # name file out: the status
  curl -s -D "$3.head" -o "$3" -w '%{http_code}\n' -H "${tokens[$1]}" -H 'Content-Type: application/json' \
    --data-binary "@$2" "$(api "$1")/customers"
}
kb() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$2/status"; }

# One round of case $2 on server $1, all at once; each request's status in
# $work/r.<n> (and its head in $work/r.<n>.head).
flood() {
  local name="$1" what="$2" n=0 i who
  senders=()
  send() { "$@" >"$work/code.$n" & senders+=($!); n=$(( n + 1 )); }
  case "$what" in
    uploads)
      for i in $(seq 1 "$at_once"); do
        send photo_on "$name" "$work/photo" "$work/r.$n"
        send scan_on "$name" "$work/scan.png" image/png "$work/r.$n"
      done ;;
    photos)
      for i in $(seq 1 "$at_once"); do send get_on "$name" "/items/photos/${photo_id[$name]}/image" "$work/r.$n"; done ;;
    docs)
      for i in $(seq 1 "$at_once"); do send get_on "$name" "/documents/${doc_id[$name]}/image" "$work/r.$n"; done ;;
    mixed)
      for who in "${tokens[$name]}" "${clerk2[$name]}"; do
        for i in $(seq 1 $(( at_once / 8 ))); do
          send photo_on "$name" "$work/photo" "$work/r.$n" "$who"
          send scan_on "$name" "$work/scan.png" image/png "$work/r.$n" "$who"
          send get_on "$name" "/items/photos/${photo_id[$name]}/image" "$work/r.$n" "$who"
          send get_on "$name" "/documents/${doc_id[$name]}/image" "$work/r.$n" "$who"
        done
        send get_on "$name" "/transactions/export.csv" "$work/r.$n" "$who"
        send get_on "$name" "/transactions/export.csv" "$work/r.$n" "$who"
      done ;;
    json)
      for i in $(seq 1 "$at_once"); do send json_on "$name" "$work/small.json" "$work/r.$n"; done ;;
  esac
  for s in "${senders[@]}"; do wait "$s" || true; done
}
warm() {  # name what: one of each, alone
  local keep="$at_once"
  at_once=1
  flood "$1" "$2"
  at_once="$keep"
  rm -f "$work"/code.* "$work"/r.*
}

echo
echo "REF $sha ($ref_build/corvance) against the current build ($build/corvance)${BENCH_BASE:+; base $base_sha ($base_build/corvance)}"
echo
echo "| build | case | round | answers | 503 without Retry-After | idle RSS | peak above idle | 3 s after, above idle |"
echo "|---|---|---|---|---|---|---|---|"
for name in "${servers[@]}"; do
  pid="${pid_of[$name]}"
  for what in $cases; do warm "$name" "$what"; done
  rm -f "$work"/code.* "$work"/r.*
  sleep 3
  idle=$(kb VmRSS "$pid")
  for what in $cases; do
    for round in $(seq 1 "$rounds"); do
      echo 5 >"/proc/$pid/clear_refs"
      flood "$name" "$what"
      peak=$(kb VmHWM "$pid")
      sleep 3
      after=$(kb VmRSS "$pid")
      answers="$(cat "$work"/code.* | sort | uniq -c | awk '{printf "%s%s x%s", sep, $2, $1; sep=", "}')"
      bare=0
      for h in "$work"/r.*.head; do
        if grep -q '^HTTP/1.1 503' "$h" && ! grep -qi '^retry-after:' "$h"; then bare=$(( bare + 1 )); fi
      done
      rm -f "$work"/code.* "$work"/r.*
      echo "| $name | $what | $round | $answers | $bare | $(( idle / 1024 )) MiB | $(( (peak - idle) / 1024 )) MiB |" \
        "$(( (after - idle) / 1024 )) MiB |"
    done
  done
  # Uploads pile up; the stored files the other cases read stay.
  psql -q "${urls[$name]}" -c "DELETE FROM item_photos WHERE id NOT IN (${photo_id[$name]}, ${normal_id[$name]})" >/dev/null
done

# Normal requests, REF and the current build taking turns.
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
    runs[$name.upload]+="$(timed photo_on "$name" "$normal" /dev/null)"$'\n'
    runs[$name.scan]+="$(timed scan_on "$name" "$normal" image/jpeg "$work/n")"$'\n'
    runs[$name.download]+="$(timed get_on "$name" "/items/photos/${normal_id[$name]}/image" "$work/n")"$'\n'
    runs[$name.download10]+="$(timed get_on "$name" "/items/photos/${photo_id[$name]}/image" "$work/n")"$'\n'
  done
done
echo
echo "Normal requests, $(basename "$normal") ($(( $(stat -c %s "$normal") / 1024 )) KB; download10: the 10 MiB photo), ${BENCH_ROUNDS:-15} turns each:"
echo
echo "| request | ref wall s (median) | cur wall s (median) | cur / ref |"
echo "|---|---|---|---|"
for what in upload scan download download10; do
  a="$(median <<<"${runs[ref.$what]}")"
  b="$(median <<<"${runs[cur.$what]}")"
  echo "| $what | $a | $b | $(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", b / a }') |"
done
echo
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
