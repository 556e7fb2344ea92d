#!/usr/bin/env bash
# The route sweep's four large cases against one build's server, each on a
# scratch database of the private cluster, 40 requests at once from one
# admin (or the Hub's owner), BENCH_ROUNDS rounds (default 3), the server's
# resident memory read by bench/sweep_cases.py:
#
#   hub        the Hub's activity feed, GET /api/hub/activity?limit=300,
#              over 300 item records of the most a pushed record holds
#              (1 MiB of data each, written as a push stores them)
#   options    the eBay seller's set-up choices, GET
#              /api/ebay/selling-setup/options, eBay (a fake on loopback)
#              answering each of its four lists just under 8 MB
#   firearms   the firearms book, GET /api/firearms/events over the year,
#              20,000 entries with notes of 2,000 characters
#   importer   a dry run of a two-row customers file, POST
#              /api/migration/import, over 200,000 stored customers
#
#   bench/sweep_cases.sh [build-dir] [case...]   (all four by default)
#
#   AT_ONCE          requests at once (default 40)
#   IMPORT_ROWS      rows of the importer's file (default 2; past two, each
#                    a stored customer's name and ID number in other cases)
#   BENCH_ROUNDS     rounds of each case (default 3)
#   BENCH_GUARD_MIB  a server past this above its idle memory is ended
#                    (default 3072: the machine is shared)
#   BENCH_PORT       first port (default 19310)
#
# A build's server is `<build-dir>/corvance`; to measure a commit, build it
# in a clone of its own first (scripts/build corvance there).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
[ $# -gt 0 ] && shift
[ -x "$build/corvance" ] || { echo "no server at $build/corvance; build first" >&2; exit 1; }
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(hub options firearms importer)
base_port="${BENCH_PORT:-19310}"
import_rows="${IMPORT_ROWS:-2}"
export DOC_ENCRYPTION_KEY="bench sweep at-rest key"

. "$here/bench/common.sh"  # bench_start bench_token bench_hub_start

echo "build: $build ($(git -C "$(dirname "$build")" rev-parse --short HEAD 2>/dev/null || echo '?'))"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

day() { date -u -d "$1 days" +%Y-%m-%d; }

run_case() {
  echo
  echo "## $1"
  case "$1" in
    firearms)
      bench_start sweep_firearms "$base_port"
      auth="$(bench_token admin | sed 's/^Authorization: //')"
      psql -q "$url" <<SQL
INSERT INTO settings (key, value, updated_at) VALUES ('firearm_ad_enabled', 'true', now())
  ON CONFLICT (key) DO UPDATE SET value = 'true';
WITH gun AS (INSERT INTO items (description, status) VALUES ('Bench pistol', 'available') RETURNING id)
INSERT INTO firearm_ad_events (item_id, event_type, occurred_at, recorded_at, source_name, source_address, notes)
  SELECT gun.id, 'acquisition', (now() AT TIME ZONE 'utc') - (g % 365) * interval '1 day',
         now() AT TIME ZONE 'utc', 'Bench Seller ' || g, g || ' Main Street, Springfield IL', repeat('n', 2000)
  FROM gun, generate_series(1, 20000) AS g;
ANALYZE;
SQL
      python3 "$here/bench/sweep_cases.py" flood "$server_pid" \
        "http://127.0.0.1:$port/api/firearms/events?start=$(day -370)&end=$(day 2)" "$auth"
      ;;
    options)
      python3 "$here/bench/sweep_cases.py" ebay $((base_port + 5)) &
      fake_pid=$!
      # Up once its lists are made.
      for _ in $(seq 1 300); do
        curl -s -o /dev/null "http://127.0.0.1:$((base_port + 5))/" && break
        sleep 0.2
      done
      export EBAY_API_BASE="http://127.0.0.1:$((base_port + 5))" EBAY_AUTH_BASE="http://127.0.0.1:$((base_port + 5))"
      bench_start sweep_options "$base_port"
      trap 'kill $fake_pid 2>/dev/null; bench_cleanup' EXIT
      auth="$(bench_token admin | sed 's/^Authorization: //')"
      api="http://127.0.0.1:$port/api/ebay"
      curl -sf -o /dev/null -X PUT -H "Authorization: $auth" -H 'Content-Type: application/json' \
        -d '{"environment":"sandbox","app_id":"BENCH-APP","ru_name":"Bench-RuName","cert_id":"BENCH-CERT"}' \
        "$api/connection/app"
      curl -sf -o /dev/null -H "Authorization: $auth" -H 'Content-Type: application/json' \
        -d '{"code":"BENCH-CODE"}' "$api/connection/exchange" || { echo "the token exchange failed" >&2; exit 1; }
      python3 "$here/bench/sweep_cases.py" flood "$server_pid" "$api/selling-setup/options" "$auth"
      kill "$fake_pid" 2>/dev/null || true
      unset EBAY_API_BASE EBAY_AUTH_BASE
      ;;
    importer)
      bench_start sweep_importer "$base_port"
      auth="$(bench_token admin | sed 's/^Authorization: //')"
      psql -q "$url" <<SQL
INSERT INTO customers (first_name, last_name, id_number, phone, email, address, notes)
  SELECT 'First' || g, 'Last' || g, 'D' || (g + 1000), '555' || lpad(g::text, 7, '0'),
         'person' || g || '@example.com', g || ' Main Street', repeat('n', 100)
  FROM generate_series(1, 200000) AS g;
INSERT INTO customers (first_name, last_name, id_number) VALUES ('Ann', 'Lee', 'D1');
ANALYZE;
SQL
      boundary="benchSweep42"
      {
        printf -- '--%s\r\nContent-Disposition: form-data; name="entity"\r\n\r\ncustomers\r\n' "$boundary"
        printf -- '--%s\r\nContent-Disposition: form-data; name="mapping"\r\n\r\n%s\r\n' "$boundary" \
          '{"first_name":"First","last_name":"Last","id_number":"DL"}'
        printf -- '--%s\r\nContent-Disposition: form-data; name="commit"\r\n\r\nfalse\r\n' "$boundary"
        printf -- '--%s\r\nContent-Disposition: form-data; name="file"; filename="people.csv"\r\nContent-Type: text/csv\r\n\r\n' \
          "$boundary"
        printf 'First,Last,DL\nAnn,Lee,d-1\nBo,Ray,\n'
        # IMPORT_ROWS past the two: stored customers by name and ID number.
        [ "$import_rows" -gt 2 ] && seq 3 "$import_rows" | awk '{print "first" $1 ",LAST" $1 ",d-" ($1 + 1000)}'
        printf '\r\n--%s--\r\n' "$boundary"
      } >"$work/import.form"
      python3 "$here/bench/sweep_cases.py" flood "$server_pid" "http://127.0.0.1:$port/api/migration/import" \
        "$auth" --body "$work/import.form" --type "multipart/form-data; boundary=$boundary"
      ;;
    hub)
      admin="$("$here/scripts/pg")"
      work="$(mktemp -d)"
      hub_db="sweep_hub_$$"
      trap 'kill $hub_pid 2>/dev/null; wait $hub_pid 2>/dev/null; psql -q "$admin" -c "DROP DATABASE IF EXISTS $hub_db WITH (FORCE)" >/dev/null 2>&1; rm -rf "$work"' EXIT
      bench_hub_start "$build/corvance" "$work/hub" "$hub_db" "$base_port" "$work/hub.log"
      token="$(curl -sf -H 'Content-Type: application/json' -d '{"username":"owner","password":"a good password"}' \
        "http://127.0.0.1:$base_port/api/hub/login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')"
      psql -q "${admin%/*}/$hub_db" <<SQL
INSERT INTO nodes (id, store_id, code, name, public_key, paired_at)
  VALUES ('00000000-0000-4000-8000-000000000001', '00000000-0000-4000-8000-000000000002', 'MAIN', 'Main Street',
          'bench', now() AT TIME ZONE 'utc');
INSERT INTO documents (doc_type, global_id, owner_node, version, deleted, data, hub_seq, first_seen_at, received_at)
  SELECT 'item', gen_random_uuid()::text, '00000000-0000-4000-8000-000000000001', '1', false,
         jsonb_build_object('description', 'n' || repeat('nnnnnnn"', 116000), 'status', 'available',
                            'acquired_at', to_char(now() - interval '30 days', 'YYYY-MM-DD"T"10:00:00')),
         g, now() AT TIME ZONE 'utc', now() AT TIME ZONE 'utc'
  FROM generate_series(1, 300) AS g;
ANALYZE;
SQL
      echo "records: $(psql -qtA "${admin%/*}/$hub_db" -c "SELECT count(*) || ' of ' || max(data_bytes) || ' bytes' FROM documents")"
      python3 "$here/bench/sweep_cases.py" flood "$hub_pid" "http://127.0.0.1:$base_port/api/hub/activity?limit=300" \
        "Bearer $token"
      kill "$hub_pid" 2>/dev/null || true
      wait "$hub_pid" 2>/dev/null || true
      psql -q "$admin" -c "DROP DATABASE IF EXISTS $hub_db WITH (FORCE)" >/dev/null 2>&1 || true
      rm -rf "$work"
      trap - EXIT
      return
      ;;
    *) echo "no case $1" >&2; exit 1 ;;
  esac
  bench_cleanup
  trap - EXIT
}

for c in "${cases[@]}"; do
  # Each case in a subshell of its own: its server and database go with it.
  ( run_case "$c" )
done
