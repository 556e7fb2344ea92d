#!/usr/bin/env bash
# Peak memory of the server for one big multi-photo upload: POST
# /api/items/{id}/photos with BENCH_FILES photos of BENCH_BYTES each (20 of
# 10 MiB by default, a 200 MiB body under the 256 MiB cap), measured as the
# server's peak resident set (VmHWM, reset just before the upload) against
# its resident set before, and the resident set once it has answered.
#
#   bench/photos.sh [build-dir]       (default: build)
#
#   BENCH_PORT   server port on 127.0.0.1 (default 18241)
#   BENCH_FILES  photos in the upload (default 20)
#   BENCH_BYTES  bytes per photo (default 10485760, the largest accepted)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
[ -x "$build/corvance" ] || { echo "no server at $build/corvance; build first" >&2; exit 1; }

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
head -c "$bytes" /dev/urandom >"$work/photo"
: >"$body"
for i in $(seq 1 "$files"); do
  printf -- '--%s\r\nContent-Disposition: form-data; name="files"; filename="p%d.jpg"\r\nContent-Type: image/jpeg\r\n\r\n' \
    "$boundary" "$i" >>"$body"
  cat "$work/photo" >>"$body"
  printf '\r\n' >>"$body"
done
printf -- '--%s--\r\n' "$boundary" >>"$body"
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
