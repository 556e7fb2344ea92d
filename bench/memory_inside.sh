#!/usr/bin/env bash
# The three requests whose handlers build most beside their bodies, two
# builds side by side: an AI listing draft from an item's saved photos
# (POST /api/ebay/items/{id}/generate?source=claude, no file; three photos
# of 3 MiB, Claude a loopback stand-in that reads the request whole and
# answers a draft), an import file's analysis (POST /api/migration/analyze,
# a customers CSV of BENCH_CSV_ROWS rows, 20000 by default, about 1.5 MiB),
# and a push (a store's sync cycle after BENCH_PUSH_ROWS items changed,
# 1000 by default: one push of a thousand records to its own Hub). Each
# build runs a store and a Hub on scratch databases of the private cluster;
# the builds take turns BENCH_ROUNDS times (default 9) and the median wall
# times and their ratio, current over REF, are printed.
#
#   bench/memory_inside.sh REF [build-dir]   REF: any commit (built in a
#                                            scratch folder as bench/ab.sh
#                                            does); build-dir: the current
#                                            build (default: build)
#
#   BENCH_PORT   first of the ports used (default 19340; 12 in all)
#   BENCH_JOBS   compile jobs for REF's build (default 8)
# Traffic goes to 127.0.0.1 only; every wait is bounded.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
ref="${1:?usage: bench/memory_inside.sh REF [build-dir]}"
build="${2:-$here/build}"
[ -x "$build/corvance" ] || { echo "no server at $build/corvance; build first" >&2; exit 1; }
base_port="${BENCH_PORT:-19340}"
rounds="${BENCH_ROUNDS:-9}"
csv_rows="${BENCH_CSV_ROWS:-20000}"
push_rows="${BENCH_PUSH_ROWS:-1000}"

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
  rm -rf "$work"
}
trap cleanup EXIT

b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }
new_db() {
  local d="$1_$$"
  psql -q "$admin" -c "CREATE DATABASE $d"
  echo "$d" >>"$work/dbs"
  echo "${admin%/*}/$d"
}
wait_http() {
  for _ in $(seq 1 600); do
    curl -sf "http://127.0.0.1:$1/api/health" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  echo "nothing answers on port $1" >&2
  exit 1
}

# Claude's stand-in: reads each request whole, answers one draft.
claude_port=$base_port
python3 - "$claude_port" <<'EOF' >"$work/claude.log" 2>&1 &
import http.server, json, sys
reply = json.dumps({"content": [{"type": "text", "text": json.dumps({"title": "Bench camera"})}]}).encode()
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        left = int(self.headers.get("Content-Length", "0"))
        while left > 0:
            left -= len(self.rfile.read(min(left, 1 << 20)))
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
EOF
pids+=($!)

# A store and its Hub for one build: sets port_X, url_X, auth_X, item_X.
setup() {  # name binary first-port
  local name="$1" bin="$2" p="$3" hub_url url salt="bench-salt-$$" hub_seal id body sig code
  hub_url="$(new_db "corvance_mi_hub_$name")"
  mkdir -p "$work/$name/hub"
  openssl genpkey -algorithm X25519 -out "$work/$name/hub/seal_x25519.pem" 2>/dev/null
  chmod 600 "$work/$name/hub/seal_x25519.pem"
  hub_seal="$(openssl pkey -in "$work/$name/hub/seal_x25519.pem" -pubout -outform DER | tail -c 32 | b64url)"
  env -u HUB_ENV_FILE -u ENV_FILE -u BACKUP_DIR HUB_DATABASE_URL="$hub_url" HUB_DATA_DIR="$work/$name/hub" \
    HUB_BACKUP_AUTO=0 HUB_TLS=0 HUB_PORT=$p HUB_LOCAL_PORT=$((p + 1)) HUB_RELAY_ORIGIN_PORT=$((p + 2)) \
    "$bin" --hub >"$work/$name.hub.log" 2>&1 &
  pids+=($!)
  wait_http "$p"

  url="$(new_db "corvance_mi_$name")"
  env -u ENV_FILE -u DOC_KEY_FILE CORVANCE_DATA_DIR="$work/$name/store" DATABASE_URL="$url" PIN_SALT="$salt" \
    TLS_ENABLED=0 PORT=$((p + 3)) BACKUP_DIR="$work/$name/store" BACKUP_AUTO=0 SYNC_LOOP=0 \
    SYNC_DIR="$work/$name/store/sync" DOC_ENCRYPTION_KEY="bench $name" \
    ANTHROPIC_API_KEY=sk-bench ANTHROPIC_BASE_URL="http://127.0.0.1:$claude_port" \
    "$bin" >"$work/$name.log" 2>&1 &
  pids+=($!)
  wait_http $((p + 3))
  id="$(psql -qtA "$url" -c "INSERT INTO employees (global_id, first_name, last_name, pin_hash, pin_salt, role, is_active)
    VALUES (gen_random_uuid(), 'Bench', 'Mark', repeat('0', 64), repeat('0', 32), 'admin', true) RETURNING id" | head -n1)"
  body="$(printf '{"sub":%s,"role":"admin","exp":%s}' "$id" "$(( $(date +%s) + 7200 ))" | b64url)"
  sig="$(printf '%s' "$body" | openssl dgst -sha256 -hmac "$salt" -binary | b64url)"
  eval "port_$name=$((p + 3)) url_$name='$url' auth_$name='Authorization: Bearer $body.$sig'"

  # The item and its photos; the items a push carries.
  local auth="Authorization: Bearer $body.$sig" api="http://127.0.0.1:$((p + 3))/api" item
  item="$(curl -sf -H "$auth" -H 'Content-Type: application/json' -d '{"description":"Bench camera"}' "$api/items" |
    sed -E 's/^\{"id":([0-9]+).*/\1/')"
  for i in 1 2 3; do
    curl -sf -o /dev/null -H "$auth" -F "files=@$work/photo.$i;type=image/jpeg" "$api/items/$item/photos"
  done
  eval "item_$name=$item"
  psql -q "$url" -c "INSERT INTO items (description, category, condition, status, asking_price)
    SELECT 'Item ' || g, 'jewelry', 'good', 'available', 10 + g % 100 FROM generate_series(1, $push_rows) g"

  # Linked to its Hub: the pairing runs the first cycle.
  code="BENCH${name^^}"
  psql -q "$hub_url" -c "INSERT INTO invites (code_hash, store_code, store_name, created_at, expires_at)
    VALUES ('$(printf '%s' "$code" | sha256sum | cut -c1-64)', '$name', 'Store $name',
            now() at time zone 'utc', now() at time zone 'utc' + interval '1 hour')"
  local key
  key="QX1-$(printf '{"u": ["http://127.0.0.1:%s"], "c": "%s", "x": "%s", "f": "", "n": "Bench Hub"}' "$p" "$code" "$hub_seal" | b64url)"
  local paired
  paired="$(curl -s -m 300 -w '\n%{http_code}' -H "$auth" -H 'Content-Type: application/json' -d "{\"link_key\": \"$key\"}" "$api/sync/pair")"
  [ "${paired##*$'\n'}" = 200 ] || { echo "$name: pairing refused: $paired" >&2; exit 1; }
  for _ in $(seq 1 1500); do
    curl -sf -H "$auth" "$api/sync/status" | grep -q '"last_result":{' && return 0
    sleep 0.2
  done
  echo "$name: the first cycle never ended" >&2
  exit 1
}

for i in 1 2 3; do head -c $(( 3 * 1048576 )) /dev/urandom >"$work/photo.$i"; done
python3 - "$work/people.csv" "$csv_rows" <<'EOF'
import sys
with open(sys.argv[1], "w") as f:
    f.write("First Name,Last Name,Phone,Email,Address,City,State,Zip,DOB,ID Number\n")
    for i in range(int(sys.argv[2])):
        f.write(f"First{i},Last{i},555-01{i % 100:02d},p{i}@example.com,{i} Main St,Springfield,IL,62{i % 1000:03d},1970-01-{1 + i % 28:02d},D{i:09d}\n")
EOF

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
setup ref "$ref_build/corvance" $((base_port + 1))
setup cur "$build/corvance" $((base_port + 6))

timed() {  # command...: wall seconds; the command must succeed
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }'
}
on() { eval echo "\$$1_$2"; }
ok() {  # curl arguments...: the answer, which must be 200
  local out
  out="$(curl -s -m 300 -w '\n%{http_code}' "$@")"
  [ "${out##*$'\n'}" = 200 ] || { echo "refused: ${out:0:300}" >&2; return 1; }
  echo "${out%$'\n'*}"
}
draft() { ok -X POST -H "$(on auth "$1")" "http://127.0.0.1:$(on port "$1")/api/ebay/items/$(on item "$1")/generate?source=claude"; }
analyze() { ok -H "$(on auth "$1")" -F entity=customers -F "file=@$work/people.csv;type=text/csv" "http://127.0.0.1:$(on port "$1")/api/migration/analyze"; }
push() {  # the changed items go in the cycle's one push
  ok -X POST -H "$(on auth "$1")" "http://127.0.0.1:$(on port "$1")/api/sync/now" | grep -q '"pushed":'"$push_rows"
}
change_items() { psql -q "$(on url "$1")" -c "UPDATE items SET asking_price = asking_price + 1 WHERE description LIKE 'Item %'"; }

median() { grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
declare -A runs
for _ in $(seq 1 "$rounds"); do
  for name in ref cur; do
    runs[$name.draft]+="$(timed draft "$name")"$'\n'
    runs[$name.analyze]+="$(timed analyze "$name")"$'\n'
    change_items "$name"
    runs[$name.push]+="$(timed push "$name")"$'\n'
  done
done

echo
echo "REF $sha ($ref_build/corvance) against the current build ($build/corvance), $rounds turns each:"
echo
echo "| request | ref wall s (median) | cur wall s (median) | cur / ref |"
echo "|---|---|---|---|"
for what in draft analyze push; do
  a="$(median <<<"${runs[ref.$what]}")"
  b="$(median <<<"${runs[cur.$what]}")"
  label="$what"
  case "$what" in
    draft) label="AI draft, 3 saved photos of 3 MiB" ;;
    analyze) label="CSV analyze, $csv_rows rows ($(( $(stat -c %s "$work/people.csv") / 1024 )) KiB)" ;;
    push) label="push of $push_rows changed items (a sync cycle)" ;;
  esac
  echo "| $label | $a | $b | $(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", b / a }') |"
done
echo
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
