#!/usr/bin/env bash
# A store's pull of a backlog of large records, two builds side by side:
# for each build a Hub and a linked store, each the real server on
# 127.0.0.1 with a scratch database on the private cluster.
#
#   bench/feed.sh REF [build-dir]     REF: any commit (built as bench/ab.sh
#                                     builds it); build-dir: the current
#                                     build (default: build)
#
#   BENCH_ROUNDS    turns of the two builds (default 3)
#   BENCH_BACKLOGS  backlog sizes pulled (default "64 256"; empty: only the
#                   small-record pulls)
#   BENCH_RECORD_KB size of each record's data (default 1000)
#   BENCH_SMALL_N   customers for the small-record pull, run through
#                   bench/sync.sh on each build in turn (default 50000; 0
#                   skips it)
#   BENCH_PORT      first of the ports used (default 19210)
#
# Each Hub holds another store's records of BENCH_RECORD_KB (hex text, which
# the database can't compress), seeded by SQL. Timed: the store's cycle
# (POST /api/sync/now, as curl sees it) with its cache emptied and its
# cursor set so that the last N records wait; the cycle must pull exactly N.
# The builds take turns within each round, so the machine's noise falls on
# both alike. Traffic goes to 127.0.0.1 only; every wait is bounded.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
ref="${1:?usage: bench/feed.sh REF [build-dir]}"
build="${2:-$here/build}"
[ -x "$build/corvance" ] || { echo "no server at $build/corvance; build first" >&2; exit 1; }
rounds="${BENCH_ROUNDS:-3}"
backlogs="${BENCH_BACKLOGS-64 256}"
record_kb="${BENCH_RECORD_KB:-1000}"
small_n="${BENCH_SMALL_N:-50000}"
base_port="${BENCH_PORT:-19210}"
limit_s="${BENCH_LIMIT_S:-900}"  # the longest any one wait may take

. "$here/bench/common.sh"  # bench_ref_build
bench_ref_build "$ref" "$build"

admin="$("$here/scripts/pg")"
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  for d in $(cat "$work/dbs" 2>/dev/null); do
    psql -q "$admin" -c "DROP DATABASE IF EXISTS $d WITH (FORCE)" >/dev/null 2>&1 || true
  done
  [ -n "${BENCH_LOGS:-}" ] && mkdir -p "$BENCH_LOGS" && cp "$work"/*.log "$BENCH_LOGS"/ 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN {printf "%.3f", b - a}'; }
b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }
new_db() {
  local d="$1_$$"
  psql -q "$admin" -c "CREATE DATABASE $d"
  echo "$d" >>"$work/dbs"
  echo "${admin%/*}/$d"
}
wait_http() {  # port; a fresh database's migrations take a while on a busy machine
  for _ in $(seq 1 600); do
    curl -sf "http://127.0.0.1:$1/api/health" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  echo "nothing answers on port $1" >&2
  exit 1
}

declare -A hub_url store_url store_port auth
# setup <name> <binary> <first port>: a Hub with the backlog, and a store
# linked to it whose first cycle has ended.
setup() {
  local name="$1" bin="$2" port="$3" seal url salt="bench-salt-$$" id body sig code="BENCH${1^^}" key st t0
  hub_url[$name]="$(new_db "corvance_feedhub_$name")"
  mkdir -p "$work/$name-hub" "$work/$name-store"
  openssl genpkey -algorithm X25519 -out "$work/$name-hub/seal_x25519.pem" 2>/dev/null
  chmod 600 "$work/$name-hub/seal_x25519.pem"
  seal="$(openssl pkey -in "$work/$name-hub/seal_x25519.pem" -pubout -outform DER | tail -c 32 | b64url)"
  env -u HUB_ENV_FILE -u ENV_FILE -u BACKUP_DIR HUB_DATABASE_URL="${hub_url[$name]}" HUB_DATA_DIR="$work/$name-hub" \
    HUB_BACKUP_AUTO=0 HUB_TLS=0 HUB_PORT="$port" HUB_LOCAL_PORT=$((port + 1)) HUB_RELAY_ORIGIN_PORT=$((port + 2)) \
    "$bin" --hub >"$work/$name-hub.log" 2>&1 &
  pids+=($!)
  wait_http "$port"

  url="$(new_db "corvance_feedstore_$name")"
  store_url[$name]="$url"
  store_port[$name]=$((port + 3))
  env -u ENV_FILE -u DOC_KEY_FILE CORVANCE_DATA_DIR="$work/$name-store" DATABASE_URL="$url" PIN_SALT="$salt" TLS_ENABLED=0 PORT="${store_port[$name]}" \
    BACKUP_DIR="$work/$name-store" BACKUP_AUTO=0 SYNC_LOOP=0 SYNC_DIR="$work/$name-store/sync" \
    DOC_ENCRYPTION_KEY="bench $name" "$bin" >"$work/$name-store.log" 2>&1 &
  pids+=($!)
  wait_http "${store_port[$name]}"
  id="$(psql -qtA "$url" -c "INSERT INTO employees (global_id, first_name, last_name, pin_hash, pin_salt, role, is_active)
    VALUES (gen_random_uuid(), 'Bench', 'Mark', repeat('0', 64), repeat('0', 32), 'admin', true) RETURNING id" | head -n1)"
  body="$(printf '{"sub":%s,"role":"admin","exp":%s}' "$id" "$(( $(date +%s) + 7200 ))" | b64url)"
  sig="$(printf '%s' "$body" | openssl dgst -sha256 -hmac "$salt" -binary | b64url)"
  auth[$name]="Authorization: Bearer $body.$sig"

  psql -q "${hub_url[$name]}" -c "INSERT INTO invites (code_hash, store_code, store_name, created_at, expires_at)
    VALUES ('$(printf '%s' "$code" | sha256sum | cut -c1-64)', 'B', 'Store B',
            now() at time zone 'utc', now() at time zone 'utc' + interval '1 hour')"
  key="$(printf 'QX1-%s' "$(printf '{"u": ["http://127.0.0.1:%s"], "c": "%s", "x": "%s", "f": "", "n": "Bench Hub"}' \
    "$port" "$code" "$seal" | b64url)")"
  st="$(curl -s -m "$limit_s" -o "$work/pair.json" -w '%{http_code}' -H "${auth[$name]}" -H 'Content-Type: application/json' \
    -d "{\"link_key\": \"$key\", \"store_name\": \"Store B\"}" "http://127.0.0.1:${store_port[$name]}/api/sync/pair")"
  [ "$st" = 200 ] || { echo "$name: pairing answered $st: $(cat "$work/pair.json")" >&2; exit 1; }
  t0=$(now)
  while true; do
    st="$(api "$name" GET /sync/status)"
    [[ "$st" == *'"last_result":{'* ]] && break
    [[ "$st" == *'"last_error":"'* ]] && { echo "$st" >&2; exit 1; }
    [ "$(awk -v s="$(since "$t0")" -v l="$limit_s" 'BEGIN {print (s > l)}')" = 1 ] && { echo "first cycle too long" >&2; exit 1; }
    sleep 0.2
  done

  # Another store and its records, after the link: each record's data is
  # hex text of md5 sums, about record_kb kilobytes.
  local largest
  largest="$(tr ' ' '\n' <<<"$backlogs" | grep . | sort -n | tail -n1)"
  psql -q -v ON_ERROR_STOP=1 "${hub_url[$name]}" <<SQL
INSERT INTO nodes (id, store_id, code, name, public_key, paired_at)
VALUES ('bench-a', gen_random_uuid()::text, 'A', 'Store A', 'none', now() at time zone 'utc');
INSERT INTO documents (doc_type, global_id, owner_node, version, deleted, data, hub_seq, first_seen_at, received_at)
SELECT 'customer', gen_random_uuid()::text, 'bench-a', '1', false,
       jsonb_build_object('first_name', 'First' || i, 'notes',
         (SELECT string_agg(md5(i || ':' || g), '') FROM generate_series(1, $record_kb * 1000 / 32) g)),
       nextval('hub_seq'), now() at time zone 'utc', now() at time zone 'utc'
FROM generate_series(1, $largest) i;
ANALYZE documents;
SQL
}

api() {  # name method path [body]
  curl -sf -m "$limit_s" -X "$2" -H "${auth[$1]}" -H 'Content-Type: application/json' ${4:+-d "$4"} \
    "http://127.0.0.1:${store_port[$1]}/api$3"
}

# pull <name> <backlog>: seconds of one cycle that pulls the last <backlog>
# of the other store's records into an empty cache.
pull() {
  local name="$1" n="$2" cursor t0 s out
  cursor="$(psql -qtA "${hub_url[$name]}" -c "SELECT coalesce(max(hub_seq), 0) FROM (SELECT hub_seq FROM documents
    WHERE owner_node = 'bench-a' ORDER BY hub_seq DESC OFFSET $n) d")"
  [ -n "$cursor" ] || cursor=0
  psql -q "${store_url[$name]}" -c "DELETE FROM sync_remote.documents;
    INSERT INTO sync_remote.state (key, value) VALUES ('hub_cursor', '$cursor')
    ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value" >/dev/null
  t0=$(now)
  out="$(api "$name" POST /sync/now)"
  s=$(since "$t0")
  [[ "$out" == *"\"pulled\":$n,"* ]] || { echo "$name: the cycle did not pull $n records: $out" >&2; exit 1; }
  echo "$s"
}

echo "REF $sha ($ref_build/corvance) against the current build ($build/corvance)"
declare -A col
median() { tr ' ' '\n' | grep . | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
if [ -n "$backlogs" ]; then
  echo "records of $record_kb KB; load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
  setup ref "$ref_build/corvance" "$base_port"
  setup cur "$build/corvance" $((base_port + 10))
  echo "seeded; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
  echo "| round | backlog | ref s | cur s | cur / ref |"
  echo "|---|---|---|---|---|"
  for round in $(seq 1 "$rounds"); do
    for n in $backlogs; do
      a="$(pull ref "$n")"
      b="$(pull cur "$n")"
      col[ref.$n]+="$a "
      col[cur.$n]+="$b "
      echo "| $round | $n | $a | $b | $(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.2f", b / a}') |"
    done
  done
  echo
  echo "Medians over the rounds, and the growth from the smallest backlog to each:"
  echo
  echo "| backlog | ref s | cur s | cur / ref | ref growth | cur growth |"
  echo "|---|---|---|---|---|---|"
  first="${backlogs%% *}"
  ref0="$(median <<<"${col[ref.$first]}")"
  cur0="$(median <<<"${col[cur.$first]}")"
  for n in $backlogs; do
    a="$(median <<<"${col[ref.$n]}")"
    b="$(median <<<"${col[cur.$n]}")"
    echo "| $n | $a | $b | $(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.2f", b / a}') |" \
      "$(awk -v a="$a" -v z="$ref0" 'BEGIN {printf "%.1fx", a / z}') | $(awk -v b="$b" -v z="$cur0" 'BEGIN {printf "%.1fx", b / z}') |"
  done
  echo "load average at the end of the large pulls: $(cut -d' ' -f1-3 /proc/loadavg)"
fi

# Small records: bench/sync.sh on each build in turn (its own Hub and two
# stores each time), B's first pull of A's 3N records.
if [ "$small_n" -gt 0 ]; then
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  pids=()
  echo
  echo "Small records: bench/sync.sh at N = $small_n (B's first pull of $((3 * small_n)) records), the builds in turn:"
  echo
  echo "| round | build | B's pull s | times the bulk load | A's first link s |"
  echo "|---|---|---|---|---|"
  for round in $(seq 1 "$rounds"); do
    for name in ref cur; do
      bin="$build"
      [ "$name" = ref ] && bin="$ref_build"
      out="$(BENCH_PORT=$((base_port + 40)) "$here/bench/sync.sh" "$bin" "$small_n")"
      pull_row="$(grep "B's first cycle, pulling" <<<"$out")"
      link_row="$(grep "A's first cycle, pairing" <<<"$out")"
      ps="$(awk -F'|' '{gsub(/ /, "", $3); print $3}' <<<"$pull_row")"
      px="$(awk -F'|' '{gsub(/ /, "", $4); print $4}' <<<"$pull_row")"
      ls="$(awk -F'|' '{gsub(/ /, "", $3); print $3}' <<<"$link_row")"
      col[small.$name]+="$ps "
      col[smallx.$name]+="$px "
      echo "| $round | $name | $ps | $px | $ls |"
    done
  done
  echo
  a="$(median <<<"${col[small.ref]}")"
  b="$(median <<<"${col[small.cur]}")"
  echo "Median B's pull: ref $a s ($(median <<<"${col[smallx.ref]}")x the bulk load)," \
    "cur $b s ($(median <<<"${col[smallx.cur]}")x); cur / ref $(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.2f", b / a}')"
fi
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
