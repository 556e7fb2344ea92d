#!/usr/bin/env bash
# Many photos in one upload (POST /api/items/{id}/photos), on this build and
# on REF side by side on one private cluster: four phone photos of 4 MB in
# one upload (what REF took), six, twenty of 10 MiB in one, and eight
# clerks uploading ten of 10 MiB each at once. For each build and case: the answers, the photos
# stored, the wall time, and the server's peak resident memory above what
# it held before (VmHWM, reset just before) and its resident set after.
#
#   bench/many_photos.sh REF [build-dir]   REF built as bench/ab.sh does
#
#   BENCH_PORT   first of the two server ports (default 18851)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
ref="${1:?usage: bench/many_photos.sh REF [build-dir]}"
build="${2:-$here/build}"
[ -x "$build/corvance" ] || { echo "no server at $build/corvance; build first" >&2; exit 1; }
base_port="${BENCH_PORT:-18851}"

. "$here/bench/common.sh"
bench_ref_build "$ref" "$build"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
bench_pair_setup corvance_many_photos
bench_pair_start ref "$ref_build/corvance" "$base_port"
bench_pair_start cur "$build/corvance" "$((base_port + 1))"

boundary="benchManyPhotos$$"
bench_photos_form "$work/four" "$boundary" 4000000 4
bench_photos_form "$work/six" "$boundary" 4000000 6
bench_photos_form "$work/twenty" "$boundary" 10485760 20
bench_photos_form "$work/ten" "$boundary" 10485760 10
bench_photos_form "$work/one" "$boundary" 10485760 1
declare -A item clerks
for b in ref cur; do
  api="http://127.0.0.1:${ports[$b]}/api"
  item[$b]="$(curl -sf -H "${tokens[$b]}" -H 'Content-Type: application/json' \
    -d '{"description":"Bench ring"}' "$api/items" | python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])')"
  for i in $(seq 1 8); do clerks[$b.$i]="$(url="${urls[$b]}" bench_token associate)"; done
done

kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/${pid_of[$1]}/status"; }
# One upload of a form file by a clerk; prints the status.
send() {  # build form clerk answer
  curl -s -o "$4" -w '%{http_code}' -H "${clerks[$1.$3]}" \
    -H "Content-Type: multipart/form-data; boundary=$boundary" --data-binary @"$work/$2" \
    "http://127.0.0.1:${ports[$1]}/api/items/${item[$1]}/photos"
}
stored() { psql -qtA "${urls[$1]}" -c "SELECT count(*) FROM item_photos"; }

# A quiet server that has stored one photo of 10 MiB: its connection and
# statements warm.
for b in ref cur; do send "$b" one 1 /dev/null >/dev/null; done
sleep 3

echo "| case | build | answers | stored | wall s | RSS before | peak above before | RSS after |"
echo "|---|---|---|---|---|---|---|---|"
for case in "4 x 4 MB|four|1" "6 x 4 MB|six|1" "20 x 10 MiB|twenty|1" "8 clerks x 10 x 10 MiB|ten|8"; do
  IFS='|' read -r label form senders <<<"$case"
  for b in ref cur; do
    psql -q "${urls[$b]}" -c "DELETE FROM item_photos"
    before=$(kb "$b" VmRSS)
    echo 5 >"/proc/${pid_of[$b]}/clear_refs"
    t0=$(date +%s.%N)
    senders_pids=()
    for i in $(seq 1 "$senders"); do
      send "$b" "$form" "$i" "$work/answer.$i" >"$work/status.$i" &
      senders_pids+=($!)
    done
    wait "${senders_pids[@]}"
    t1=$(date +%s.%N)
    peak=$(kb "$b" VmHWM)
    sleep 3
    after=$(kb "$b" VmRSS)
    answers="$(for i in $(seq 1 "$senders"); do cat "$work/status.$i"; echo; done | sort | uniq -c |
      awk '{ printf "%s%s: %s", (NR > 1 ? ", " : ""), $2, $1 }')"
    echo "| $label | $b | $answers | $(stored "$b") | $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }') |" \
      "$(( before / 1024 )) MiB | $(( (peak - before) / 1024 )) MiB | $(( after / 1024 )) MiB |"
    for i in $(seq 1 "$senders"); do
      [ "$(cat "$work/status.$i")" = 200 ] || echo "  $b, clerk $i: $(head -c 200 "$work/answer.$i")" >&2
    done
  done
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
