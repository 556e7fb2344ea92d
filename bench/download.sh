#!/usr/bin/env bash
# The server's memory while it sends a large backup: GET
# /api/backups/download/{filename} of recorded dumps of BENCH_SIZES MiB
# (64 and 128 by default, random bytes), each read by curl at full speed and
# then by a client reading 1 MiB/s for a few seconds, measured as the
# server's peak resident set (VmHWM, reset just before) against its resident
# set before; the bytes received are checked against the file's SHA-256.
#
#   bench/download.sh [build-dir]       (default: build)
#
#   BENCH_PORT   server port on 127.0.0.1 (default 18242)
#   BENCH_SIZES  dump sizes in MiB (default "64 128")
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
[ -x "$build/corvance" ] || { echo "no server at $build/corvance; build first" >&2; exit 1; }
. "$here/bench/common.sh"

bench_start corvance_download "${BENCH_PORT:-18242}"
auth="$(bench_token admin)"
api="http://127.0.0.1:$port/api"
kb() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$server_pid/status"; }
curl -sf -o /dev/null -H "$auth" "$api/backups/status"  # warm

echo "| dump | client | RSS before | peak RSS | peak above before | bytes match |"
echo "|---|---|---|---|---|---|"
for mib in ${BENCH_SIZES:-64 128}; do
  name="bench${mib}_2024-01-01_000000.sql.gz"
  head -c "$(( mib * 1048576 ))" /dev/urandom >"$work/$name"
  sha="$(sha256sum "$work/$name" | cut -d' ' -f1)"
  printf '{"filename": "%s", "status": "SUCCESS", "sha256": "%s"}\n' "$name" "$sha" >>"$work/backup_manifest.jsonl"
  for client in "full speed" "1 MiB/s for 5 s"; do
    before=$(kb VmRSS)
    echo 5 >"/proc/$server_pid/clear_refs"
    if [ "$client" = "full speed" ]; then
      got="$(curl -sf -H "$auth" "$api/backups/download/$name" | sha256sum | cut -d' ' -f1)"
    else
      curl -sf --limit-rate 1M --max-time 5 -H "$auth" "$api/backups/download/$name" -o /dev/null || true
      got="(cut off)"
    fi
    peak=$(kb VmHWM)
    match="$([ "$got" = "$sha" ] && echo yes || echo "$got")"
    echo "| $mib MiB | $client | $(( before / 1024 )) MiB | $(( peak / 1024 )) MiB | $(( (peak - before) / 1024 )) MiB | $match |"
  done
done
