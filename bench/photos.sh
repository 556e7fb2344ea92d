#!/usr/bin/env bash
# Peak memory of the server for one big multi-photo upload: POST
# /api/items/{id}/photos with BENCH_FILES photos of BENCH_BYTES each (20 of
# 10 MiB by default, a 200 MiB body under the 256 MiB cap), measured as the
# server's peak resident set (VmHWM, reset just before the upload) against
# its resident set before, and the resident set once it has answered.
#
# Then the barcode scan from a photo (POST /api/customers/scan-barcode-image)
# with the worst pictures beside a normal photo of the same size: for each,
# the answer, the wall time, the server's CPU time, the CPU time of the
# decode helpers it started (the children it has waited for), and its peak
# resident set above before, one picture at a time and two at once
# (bench/pictures.cpp writes them; built here with libjpeg and zlib).
# BENCH_PHOTO_ROUNDS (default 1) sends each picture that many times over and
# gives the median wall and CPU times.
#
#   bench/photos.sh [build-dir]       (default: build)
#   bench/photos.sh --beside REF [build-dir]
#
# With --beside, only the normal 12 MP photo (4032 x 3024, 4:2:0 baseline)
# is scanned, on this build and on REF (built by bench_ref_build) side by
# side on one cluster, the two servers taking turns BENCH_PHOTO_ROUNDS
# times (default 15), one picture at a time and two at once: the medians of
# the wall time and of the decode helpers' CPU time, and their ratios.
#
#   BENCH_PORT   server port on 127.0.0.1 (default 18241)
#   BENCH_FILES  photos in the upload (default 20)
#   BENCH_BYTES  bytes per photo (default 10485760, the largest accepted)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
beside=""
if [ "${1:-}" = --beside ]; then
  beside="${2:?usage: bench/photos.sh --beside REF [build-dir]}"
  shift 2
fi
build="${1:-$here/build}"
[ -x "$build/corvance" ] || { echo "no server at $build/corvance; build first" >&2; exit 1; }

if [ -n "$beside" ]; then
  . "$here/bench/common.sh"
  bench_ref_build "$beside" "$build"
  echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
  bench_pair_setup corvance_photos
  bench_pair_start ref "$ref_build/corvance" "${BENCH_PORT:-18241}"
  bench_pair_start cur "$build/corvance" "$(( ${BENCH_PORT:-18241} + 1 ))"
  g++ -O2 -std=c++20 "$here/bench/pictures.cpp" -ljpeg -lz -o "$work/pictures"
  mkdir -p "$work/pics"
  "$work/pictures" "$work/pics"
  photo="$work/pics/colour_12mp_420_baseline.jpg"
  tick=$(getconf CLK_TCK)
  scan_on() {  # name, answer out: the status
    curl -s -o "$2" -w '%{http_code}' -H "${tokens[$1]}" -F "file=@$photo;type=image/jpeg" \
      "http://127.0.0.1:${ports[$1]}/api/customers/scan-barcode-image"
  }
  # One picture or two together on one build: wall seconds, helper CPU seconds.
  once() {
    local name="$1" together="$2" pid="${pid_of[$1]}" t0 t1 h0 h1 codes
    h0=$(awk '{ print $16 + $17 }' "/proc/$pid/stat")
    t0=$(date +%s.%N)
    if [ "$together" = 2 ]; then
      scan_on "$name" "$work/a1" >"$work/s1" &
      local p1=$!
      scan_on "$name" "$work/a2" >"$work/s2" &
      wait "$p1" $!
      codes="$(cat "$work/s1")+$(cat "$work/s2")"
    else
      codes="$(scan_on "$name" "$work/a1")"
    fi
    t1=$(date +%s.%N)
    h1=$(awk '{ print $16 + $17 }' "/proc/$pid/stat")
    case "$codes" in 422 | 422+422) ;; *) echo "$name answered $codes: $(cat "$work/a1")" >&2; exit 1 ;; esac
    awk -v a="$t0" -v b="$t1" -v h0="$h0" -v h1="$h1" -v t="$tick" 'BEGIN { printf "%.3f %.3f\n", b - a, (h1 - h0) / t }'
  }
  median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
  for name in ref cur; do scan_on "$name" /dev/null >/dev/null; done  # warm
  declare -A runs
  for _ in $(seq 1 "${BENCH_PHOTO_ROUNDS:-15}"); do
    for together in 1 2; do
      for name in ref cur; do runs[$name.$together]+="$(once "$name" "$together")"$'\n'; done
    done
  done
  echo "REF $sha ($ref_build/corvance) against the current build ($build/corvance):" \
    "$(basename "$photo"), $(( $(stat -c %s "$photo") / 1024 )) KB, ${BENCH_PHOTO_ROUNDS:-15} rounds"
  echo
  echo "| at once | figure | ref | cur | cur / ref |"
  echo "|---|---|---|---|---|"
  for together in 1 2; do
    for col in 1 2; do
      a="$(awk -v c="$col" 'NF { print $c }' <<<"${runs[ref.$together]}" | median)"
      b="$(awk -v c="$col" 'NF { print $c }' <<<"${runs[cur.$together]}" | median)"
      label=$([ "$col" = 1 ] && echo "wall s (median)" || echo "helper CPU s (median)")
      echo "| $together | $label | $a | $b | $(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", b / a }') |"
    done
  done
  echo
  echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
  exit 0
fi

files="${BENCH_FILES:-20}"
bytes="${BENCH_BYTES:-10485760}"
. "$here/bench/common.sh"

bench_start corvance_photos "${BENCH_PORT:-18241}"
auth="$(bench_token associate)"
api="http://127.0.0.1:$port/api"
item="$(curl -sf -H "$auth" -H 'Content-Type: application/json' -d '{"description":"Bench camera"}' \
  "$api/items" | sed -E 's/^\{"id":([0-9]+).*/\1/')"

# The body is written once to a file: random bytes, so no layer can shrink them.
boundary="benchPhotoBoundary$$"
body="$work/body"
bench_photos_form "$body" "$boundary" "$bytes" "$files"
body_mb=$(( $(stat -c %s "$body") / 1048576 ))

kb() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$server_pid/status"; }
upload() {
  curl -sf -o "$work/answer" -H "$auth" -H "Content-Type: multipart/form-data; boundary=$boundary" \
    --data-binary @"$body" "$api/items/$item/photos"
}

# Warm with one small photo (the database connection and the prepared
# statements), so that the figure is the big upload's own.
printf -- '--%s\r\nContent-Disposition: form-data; name="files"; filename="w.jpg"\r\nContent-Type: image/jpeg\r\n\r\nwarm\r\n--%s--\r\n' \
  "$boundary" "$boundary" >"$work/warm"
curl -sf -o /dev/null -H "$auth" -H "Content-Type: multipart/form-data; boundary=$boundary" \
  --data-binary @"$work/warm" "$api/items/$item/photos"
psql -q "$url" -c "DELETE FROM item_photos"
before=$(kb VmRSS)
echo 5 >"/proc/$server_pid/clear_refs"
upload
peak=$(kb VmHWM)
after=$(kb VmRSS)
stored=$(psql -qtA "$url" -c "SELECT count(*) FROM item_photos")
[ "$stored" = "$files" ] || { echo "stored $stored photos, not $files" >&2; exit 1; }

echo "| photos | body | RSS before | peak RSS | peak above before | RSS after |"
echo "|---|---|---|---|---|---|"
echo "| $files x $(( bytes / 1048576 )) MiB | $body_mb MiB | $(( before / 1024 )) MiB | $(( peak / 1024 )) MiB | $(( (peak - before) / 1024 )) MiB | $(( after / 1024 )) MiB |"

# ---- the barcode scan's worst pictures
g++ -O2 -std=c++20 "$here/bench/pictures.cpp" -ljpeg -lz -o "$work/pictures"
mkdir -p "$work/pics"
"$work/pictures" "$work/pics"
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$server_pid/stat"; }
child_ticks() { awk '{ print $16 + $17 }' "/proc/$server_pid/stat"; }
rounds="${BENCH_PHOTO_ROUNDS:-1}"
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
tick=$(getconf CLK_TCK)
scan() {  # file, answer out
  local type=image/jpeg
  case "$1" in *.png) type=image/png ;; *.webp) type=image/webp ;; esac
  curl -s -o "$2" -w '%{http_code}' -H "$auth" -F "file=@$1;type=$type" "$api/customers/scan-barcode-image"
}
# One picture, or two sent together: status, wall seconds, server CPU
# seconds, helper CPU seconds, peak MiB above before.
measure_once() {
  local file="$1" together="$2" t0 t1 c0 c1 h0 h1 before peak codes
  before=$(kb VmRSS)
  echo 5 >"/proc/$server_pid/clear_refs"
  c0=$(cpu_ticks)
  h0=$(child_ticks)
  t0=$(date +%s.%N)
  if [ "$together" = 2 ]; then
    scan "$file" "$work/a1" >"$work/s1" &
    local p1=$!
    scan "$file" "$work/a2" >"$work/s2" &
    wait "$p1" $!
    codes="$(cat "$work/s1")+$(cat "$work/s2")"
  else
    codes="$(scan "$file" "$work/a1")"
  fi
  t1=$(date +%s.%N)
  c1=$(cpu_ticks)
  h1=$(child_ticks)
  peak=$(kb VmHWM)
  echo "$codes" >"$work/codes"
  awk -v a="$t0" -v b="$t1" -v c0="$c0" -v c1="$c1" -v h0="$h0" -v h1="$h1" -v t="$tick" \
    -v p="$(( (peak - before) / 1024 ))" 'BEGIN { printf "%.2f %.2f %.2f %d\n", b - a, (c1 - c0) / t, (h1 - h0) / t, p }'
}
measure() {
  local file="$1" together="$2" runs=()
  for _ in $(seq 1 "$rounds"); do runs+=("$(measure_once "$file" "$together")"); done
  detail="$(sed -E 's/^\{"detail":"([^".]*).*/\1/' "$work/a1")"
  local col
  printf '| %s | %s | %s KB | %s %s |' "$(basename "${file%.*}")" "$together" \
    "$(( $(stat -c %s "$file") / 1024 ))" "$(cat "$work/codes")" "$detail"
  for col in 1 2 3; do printf ' %s |' "$(printf '%s\n' "${runs[@]}" | awk -v c="$col" '{ print $c }' | median)"; done
  printf ' %s |\n' "$(printf '%s\n' "${runs[@]}" | awk '{ print $4 }' | sort -n | tail -1)"
}
scan "$work/pics/colour_13mp_444_baseline.jpg" /dev/null >/dev/null  # warm
echo
echo "server RSS before the scans: $(( $(kb VmRSS) / 1024 )) MiB"
echo
echo "| picture | at once | file | answer | wall s | server CPU s | helper CPU s | peak above before MiB |"
echo "|---|---|---|---|---|---|---|---|"
for f in colour_12mp_420_baseline.jpg \
         grey_24mp_baseline.jpg grey_24mp_bomb_2000_scans.jpg grey_24mp_bomb_32_scans.jpg \
         colour_24mp_444_baseline.jpg colour_24mp_444_progressive.jpg \
         colour_13mp_444_baseline.jpg colour_13mp_444_progressive.jpg \
         colour_24mp_420_baseline.jpg colour_24mp_420_progressive.jpg \
         grey_64px_png_empty_blocks.png grey_10mp_png_empty_blocks.png \
         lossless_1mp_65536_groups.webp lossless_1mp_256_groups.webp; do
  measure "$work/pics/$f" 1
  measure "$work/pics/$f" 2
done
echo
echo "server RSS at the end: $(( $(kb VmRSS) / 1024 )) MiB"

# Two bombs and a normal scan together: answered unless both turns are held
# by decodes that run to their deadline.
small="$work/pics/colour_13mp_444_baseline.jpg"
for bomb in grey_24mp_bomb_2000_scans.jpg grey_64px_png_empty_blocks.png lossless_1mp_65536_groups.webp \
            grey_10mp_png_empty_blocks.png; do
  scan "$work/pics/$bomb" /dev/null >"$work/b1" &
  b1=$!
  scan "$work/pics/$bomb" /dev/null >"$work/b2" &
  b2=$!
  sleep 0.2
  normal=$(scan "$small" "$work/n")
  wait "$b1" "$b2"
  echo
  echo "two of $bomb ($(cat "$work/b1"), $(cat "$work/b2")) and a normal photo 0.2 s later: the photo answered $normal"
done
