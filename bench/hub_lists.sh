#!/usr/bin/env bash
# The Hub's activity feed and inventory search over the largest records a
# store can push, two builds one after the other in one run: each Hub
# (`--hub`, plain HTTP) on a scratch database of the private cluster, set up
# with an owner, one store and BENCH_RECORDS item records of BENCH_RECORD_KIB
# KiB of data each (a description of quotes and letters, as a push leaves it
# in `documents`), then flooded by bench/hub_lists.py: for each number of
# BENCH_AT_ONCE, that many `GET /api/hub/activity?limit=300` at once, then
# as many `GET /api/hub/inventory?status=all&limit=1000`, each Hub started
# afresh for each flood.
#
#   bench/hub_lists.sh REF [build-dir]
#
#   BENCH_REF_BIN     the reference server to use as it is, instead of
#                     building REF (as bench/ab.sh builds it)
#   BENCH_RECORDS     records (default 300)
#   BENCH_RECORD_KIB  each record's data (default 1024, the most a push takes)
#   BENCH_AT_ONCE     numbers of requests at once (default "4 40")
#   BENCH_GUARD_MIB   a Hub past this above where a flood began is ended
#                     (default 3072), so a build that holds every answer
#                     whole ends rather than the machine's memory
#   BENCH_PORT        first of the three ports of a Hub (default 19230)
#
# Per build and flood it prints the Hub's resident memory before, its peak
# above that, where it is 3 s after, the flood's wall time, the largest
# answer and the answers by status.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
ref="${1:?usage: bench/hub_lists.sh REF [build-dir]}"
build="${2:-$here/build}"
[ -x "$build/corvance" ] || { echo "no server at $build/corvance; build first" >&2; exit 1; }
records="${BENCH_RECORDS:-300}"
record_kib="${BENCH_RECORD_KIB:-1024}"
at_once_list="${BENCH_AT_ONCE:-4 40}"
guard_mib="${BENCH_GUARD_MIB:-3072}"
base_port="${BENCH_PORT:-19230}"

. "$here/bench/common.sh"  # bench_ref_build, bench_hub_start
if [ -n "${BENCH_REF_BIN:-}" ]; then
  ref_bin="$BENCH_REF_BIN"
  sha="$(git -C "$here" rev-parse --short "$ref^{commit}" 2>/dev/null || echo "$ref")"
else
  bench_ref_build "$ref" "$build"
  ref_bin="$ref_build/corvance"
fi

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

# The records straight into the Hub's database, as a push stores them: the
# description takes what the record's text leaves, a sixteenth of it quotes
# (each two bytes of text).
seed() {
  local url="${admin%/*}/$hub_db" bytes=$((record_kib * 1024))
  psql -q -v ON_ERROR_STOP=1 "$url" >/dev/null <<SQL
INSERT INTO nodes (id, store_id, code, name, public_key, paired_at)
VALUES ('bench-node', 'bench-store', 'BENCH', 'Bench Street', 'bench-key', now() AT TIME ZONE 'utc');
INSERT INTO documents (doc_type, global_id, owner_node, version, deleted, data, hub_seq, first_seen_at, received_at)
SELECT 'item', gen_random_uuid()::text, 'bench-node', '1', false,
       jsonb_build_object('description', repeat('"', $bytes / 16) || repeat('n', $bytes - 2 * ($bytes / 16) - 96),
                          'status', 'available', 'acquired_at', '2026-12-01T10:00:00'),
       nextval('hub_seq'), now() AT TIME ZONE 'utc', now() AT TIME ZONE 'utc'
FROM generate_series(1, $records);
SQL
}

token_of() {
  curl -sf -m 30 -H 'Content-Type: application/json' -d '{"username":"owner","password":"a good password"}' \
    "http://127.0.0.1:$((base_port + 1))/api/hub/login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])'
}

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "REF $sha against the current build; $records records of $record_kib KiB"
echo
echo "| list | at once | build | RSS before | peak above | 3 s after (above before) | wall s | largest answer | answers |"
echo "|---|---|---|---|---|---|---|---|---|"
for target in "/api/hub/activity?limit=300" "/api/hub/inventory?status=all&limit=1000"; do
  for n in $at_once_list; do
    for name in ref cur; do
      if [ "$name" = ref ]; then bin="$ref_bin"; label="$sha"; else bin="$build/corvance"; label="this"; fi
      hub_db="corvance_hublists_$$"
      rm -rf "$work/hub"
      bench_hub_start "$bin" "$work/hub" "$hub_db" "$base_port" "$work/hub.log"
      seed
      token="$(token_of)"
      sleep 2  # past the start-up's own work
      line="$(python3 "$here/bench/hub_lists.py" "$hub_pid" "$base_port" "$token" "$n" "$target" "$guard_mib")"
      eval "$line"
      if [ "$ended" = 1 ]; then
        peak_text="> $guard_mib MiB (ended)"
        after_text="(ended)"
      else
        peak_text="$peak_above_mib MiB"
        after_text="$after_above_mib MiB"
      fi
      echo "| \`${target%%\?*}\` | $n | $label | $before_mib MiB | $peak_text | $after_text | $wall_s | $largest_answer_mib MiB | $answers |"
      stop_hub 2>/dev/null
    done
  done
done
