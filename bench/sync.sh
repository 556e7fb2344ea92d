#!/usr/bin/env bash
# The store link at company scale: a Hub and two stores, each the real
# server on 127.0.0.1 with a scratch database on the private cluster.
#
#   bench/sync.sh [build-dir] [N]       (defaults: build, 5000)
#
# Store A is seeded by SQL with N customers (one in fifty banned, each with
# an ID number and a birth date) and 2N items, then linked to the Hub.
# Timed: A's first cycle until nothing is pending (the Hub holds every
# record and the next cycle pushes nothing), store B's first pull of A's
# records, an idle cycle of A, and the counter's ban check at B (each
# through the routes, as curl sees them); beside PostgreSQL's own bulk load
# (COPY) of the same rows into a table like each, three times in the same
# run (the median is the floor).
# Traffic goes to 127.0.0.1 only; every wait is bounded.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
n="${2:-5000}"
[ -x "$build/corvance" ] || { echo "no server at $build/corvance; build first" >&2; exit 1; }
base_port="${BENCH_PORT:-19110}"
limit_s="${BENCH_LIMIT_S:-900}"  # the longest any one wait may take

admin="$("$here/scripts/pg")"
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  # new_db runs in a subshell ($(...)), so the names are kept in a file.
  for d in $(cat "$work/dbs" 2>/dev/null); do
    psql -q "$admin" -c "DROP DATABASE IF EXISTS $d WITH (FORCE)" >/dev/null 2>&1 || true
  done
  # BENCH_LOGS=DIR keeps the three servers' logs there.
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

# ---- the Hub, with a sealing key of our own so a link key can carry it
hub_url="$(new_db corvance_synchub)"
hub_port=$base_port
mkdir -p "$work/hub"
openssl genpkey -algorithm X25519 -out "$work/hub/seal_x25519.pem" 2>/dev/null
chmod 600 "$work/hub/seal_x25519.pem"
hub_seal="$(openssl pkey -in "$work/hub/seal_x25519.pem" -pubout -outform DER | tail -c 32 | b64url)"
env -u HUB_ENV_FILE -u ENV_FILE -u BACKUP_DIR HUB_DATABASE_URL="$hub_url" HUB_DATA_DIR="$work/hub" HUB_BACKUP_AUTO=0 HUB_TLS=0 \
  HUB_PORT=$hub_port HUB_LOCAL_PORT=$((base_port + 1)) HUB_RELAY_ORIGIN_PORT=$((base_port + 2)) \
  "$build/corvance" --hub >"$work/hub.log" 2>&1 &
pids+=($!)
wait_http $hub_port

link_key() {  # store code
  local code="BENCH$1"
  psql -q "$hub_url" -c "INSERT INTO invites (code_hash, store_code, store_name, created_at, expires_at)
    VALUES ('$(printf '%s' "$code" | sha256sum | cut -c1-64)', '$1', 'Store $1',
            now() at time zone 'utc', now() at time zone 'utc' + interval '1 hour')"
  printf 'QX1-%s' "$(printf '{"u": ["http://127.0.0.1:%s"], "c": "%s", "x": "%s", "f": "", "n": "Bench Hub"}' \
    "$hub_port" "$code" "$hub_seal" | b64url)"
}

# ---- a store: sets url_X, port_X, auth_X
store() {  # name port
  local name="$1" port="$2" url salt="bench-salt-$$"
  url="$(new_db "corvance_sync$name")"
  mkdir -p "$work/$name"
  # Each store its own data folder: a second server on one folder is refused.
  env -u ENV_FILE -u DOC_KEY_FILE CORVANCE_DATA_DIR="$work/$name" DATABASE_URL="$url" PIN_SALT="$salt" TLS_ENABLED=0 PORT="$port" \
    BACKUP_DIR="$work/$name" BACKUP_AUTO=0 \
    SYNC_LOOP=0 SYNC_DIR="$work/$name/sync" DOC_ENCRYPTION_KEY="bench $name" \
    "$build/corvance" >"$work/$name.log" 2>&1 &
  pids+=($!)
  wait_http "$port"
  local id body sig
  id="$(psql -qtA "$url" -c "INSERT INTO employees (global_id, first_name, last_name, pin_hash, pin_salt, role, is_active)
    VALUES (gen_random_uuid(), 'Bench', 'Mark', repeat('0', 64), repeat('0', 32), 'admin', true) RETURNING id" | head -n1)"
  body="$(printf '{"sub":%s,"role":"admin","exp":%s}' "$id" "$(( $(date +%s) + 7200 ))" | b64url)"
  sig="$(printf '%s' "$body" | openssl dgst -sha256 -hmac "$salt" -binary | b64url)"
  eval "url_$name='$url' port_$name=$port auth_$name='Authorization: Bearer $body.$sig'"
}

api() {  # name method path [body]
  local p a
  p="$(eval echo "\$port_$1")"
  a="$(eval echo "\$auth_$1")"
  curl -sf -m "$limit_s" -X "$2" -H "$a" -H 'Content-Type: application/json' ${4:+-d "$4"} "http://127.0.0.1:$p/api$3"
}

# Pairs, then waits for the first cycle (run by the pairing route) to end.
link_and_wait() {  # name code
  api "$1" POST /sync/pair "{\"link_key\": \"$(link_key "$2")\", \"store_name\": \"Store $2\"}" >/dev/null
  local t0
  t0=$(now)
  local st
  while true; do
    st="$(api "$1" GET /sync/status)"
    [[ "$st" == *'"last_result":{'* ]] && break
    [[ "$st" == *'"last_error":"'* ]] && { echo "$st" >&2; exit 1; }
    [ "$(awk -v s="$(since "$t0")" -v l="$limit_s" 'BEGIN {print (s > l)}')" = 1 ] && { echo "first cycle too long" >&2; exit 1; }
    sleep 0.2
  done
}

store a $((base_port + 10))
store b $((base_port + 11))

# ---- seed A
t0=$(now)
psql -q -v ON_ERROR_STOP=1 "$url_a" <<SQL
INSERT INTO customers (first_name, last_name, date_of_birth, id_type, id_number, id_state, is_banned)
SELECT 'First' || g, 'Last' || g, timestamp '1960-01-01' + g * interval '1 day', 'drivers_license',
       'D' || lpad(g::text, 9, '0'), 'MI', g % 50 = 0
FROM generate_series(1, $n) g;
INSERT INTO items (description, category, condition, status, asking_price)
SELECT 'Item ' || g, 'jewelry', 'good', 'available', 10 + g % 100 FROM generate_series(1, 2 * $n) g;
ANALYZE customers;
ANALYZE items;
SQL
seed_s=$(since "$t0")

# ---- PostgreSQL's own bulk load of the same rows: before A links, between
# A's link and B's pull, and after it; the floor is the median of the three,
# so a passing burst of other work on the machine moves it less.
psql -q "$url_a" -c "\\copy customers TO '$work/customers.copy'"
psql -q "$url_a" -c "\\copy items TO '$work/items.copy'"
bulk_load() {
  psql -q "$url_a" -c "CREATE TABLE bench_customers (LIKE customers INCLUDING ALL); CREATE TABLE bench_items (LIKE items INCLUDING ALL)"
  local t0
  t0=$(now)
  psql -q "$url_a" -c "\\copy bench_customers FROM '$work/customers.copy'"
  psql -q "$url_a" -c "\\copy bench_items FROM '$work/items.copy'"
  since "$t0"
  psql -q "$url_a" -c "DROP TABLE bench_customers, bench_items"
}
copies=("$(bulk_load)")

load_before="$(cut -d' ' -f1-3 /proc/loadavg)"

# ---- A links: the first cycle, then an idle one must find nothing pending
t0=$(now)
link_and_wait a A
first_s=$(since "$t0")
first_result="$(api a GET /sync/status | sed -E 's/.*"last_result":(\{[^}]*\}).*/\1/')"
t0=$(now)
idle="$(api a POST /sync/now)"
idle_s=$(since "$t0")
echo "$idle" | grep -q '"pushed":0' || { echo "the cycle after the first still pushed: $idle" >&2; exit 1; }
held="$(psql -qtA "$hub_url" -c "SELECT count(*) FROM documents d JOIN nodes n ON n.id = d.owner_node WHERE n.code = 'A' AND d.doc_type IN ('customer', 'item')")"
[ "$held" = $((3 * n)) ] || { echo "the Hub holds $held of $((3 * n)) records" >&2; exit 1; }

copies+=("$(bulk_load)")
load_between="$(cut -d' ' -f1-3 /proc/loadavg)"

# ---- B links: its first pull takes all of A's records
t0=$(now)
link_and_wait b B
pull_s=$(since "$t0")
pull_result="$(api b GET /sync/status | sed -E 's/.*"last_result":(\{[^}]*\}).*/\1/')"
cached="$(psql -qtA "$url_b" -c "SELECT count(*) FROM sync_remote.documents WHERE doc_type IN ('customer', 'item')")"
[ "$cached" = $((3 * n)) ] || { echo "store B caches $cached of $((3 * n)) records" >&2; exit 1; }
psql -q "$url_b" -c "ANALYZE sync_remote.documents"
copies+=("$(bulk_load)")
copy_s="$(printf '%s\n' "${copies[@]}" | sort -n | sed -n 2p)"

# ---- the ban check at B, for a customer banned at A (same ID) and one
# found nowhere: the median of 50 each, as curl sees the whole request
banned_id="$(psql -qtA "$url_b" -c "INSERT INTO customers (first_name, last_name, date_of_birth, id_type, id_number, id_state)
  VALUES ('First50', 'Last50', timestamp '1960-01-01' + 50 * interval '1 day', 'drivers_license', 'D000000050', 'MI') RETURNING id" | head -n1)"
clean_id="$(psql -qtA "$url_b" -c "INSERT INTO customers (first_name, last_name, date_of_birth, id_type, id_number, id_state)
  VALUES ('Nobody', 'Here', timestamp '1950-06-01', 'drivers_license', 'X999999999', 'OH') RETURNING id" | head -n1)"
api b GET "/sync/bans/check?customer_id=$banned_id" | grep -q '"blocked":true' || { echo "the ban check missed A's ban" >&2; exit 1; }
ban_ms() {  # customer id
  for _ in $(seq 1 50); do
    curl -s -o /dev/null -w '%{time_total}\n' -H "$auth_b" "http://127.0.0.1:$port_b/api/sync/bans/check?customer_id=$1"
  done | sort -n | awk '{v[NR] = $1} END {printf "%.2f", v[int((NR + 1) / 2)] * 1000}'
}
ban_hit=$(ban_ms "$banned_id")
ban_miss=$(ban_ms "$clean_id")
health_ms=$(for _ in $(seq 1 50); do curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$port_b/api/health"; done \
  | sort -n | awk '{v[NR] = $1} END {printf "%.2f", v[int((NR + 1) / 2)] * 1000}')
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

ratio() { awk -v a="$1" -v b="$copy_s" 'BEGIN {printf "%.1f", a / b}'; }
echo "N = $n: $n customers and $((2 * n)) items; seeded by SQL in $seed_s s"
echo "load average: $load_before before A links, $load_between before B links, $load_after at the end"
echo
echo "| step | seconds | times the bulk load |"
echo "|---|---|---|"
echo "| COPY of the same rows into tables like customers and items (the floor: median of ${copies[*]}) | $copy_s | 1.0 |"
echo "| A's first cycle, pairing to done (nothing pending after it) | $first_s | $(ratio "$first_s") |"
echo "| B's first cycle, pulling A's $((3 * n)) records | $pull_s | $(ratio "$pull_s") |"
echo "| A's idle cycle (POST /api/sync/now) | $idle_s | |"
echo
echo "A's first cycle: $first_result"
echo "B's first cycle: $pull_result"
echo
echo "Ban check at B (GET /api/sync/bans/check, median of 50 as curl sees it):" \
  "banned at A $ban_hit ms, found nowhere $ban_miss ms; GET /api/health $health_ms ms for scale."
