# Shared by the bench scripts (sourced, not run): a scratch database on the
# private cluster, a server started on it (which migrates it to head), and a
# manager's bearer token.
#
#   bench_start <db-prefix> <port>   sets: admin url db work server_pid salt
#                                    and drops the database on exit
#                                    (kept, with its URL printed, when
#                                    BENCH_KEEP=1)
#   bench_token [role]               prints the "Authorization" value of a
#                                    new employee (a manager by default)

bench_start() {
  admin="$("$here/scripts/pg")"
  db="$1_$$"
  url="${admin%/*}/$db"
  port="$2"
  salt="bench-salt-$$"
  psql -q "$admin" -c "CREATE DATABASE $db"
  trap bench_cleanup EXIT

  work="$(mktemp -d)"
  DATABASE_URL="$url" PIN_SALT="$salt" TLS_ENABLED=0 PORT="$port" BACKUP_DIR="$work" \
    BACKUP_AUTO=0 SYNC_LOOP=0 "$build/corvance" >"$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 100); do
    curl -sf "http://127.0.0.1:$port/api/health" >/dev/null 2>&1 && break
    sleep 0.2
  done
  curl -sf "http://127.0.0.1:$port/api/health" >/dev/null || { cat "$work/server.log"; exit 1; }
}

bench_cleanup() {
  [ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  if [ "${BENCH_KEEP:-0}" = 1 ]; then
    echo "kept database: $url" >&2
  else
    psql -q "$admin" -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null 2>&1 || true
  fi
  rm -rf "${work:-}"
}

# One employee; its token is signed with the server's PIN_SALT.
bench_token() {
  local role="${1:-manager}" id body sig
  id="$(psql -qtA "$url" -c "INSERT INTO employees (global_id, first_name, last_name, pin_hash, pin_salt, role, is_active)
    VALUES (gen_random_uuid(), 'Bench', 'Mark', repeat('0', 64), repeat('0', 32), '$role', true) RETURNING id" | head -n1)"
  b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }
  body="$(printf '{"sub":%s,"role":"%s","exp":%s}' "$id" "$role" "$(( $(date +%s) + 3600 ))" | b64url)"
  sig="$(printf '%s' "$body" | openssl dgst -sha256 -hmac "$salt" -binary | b64url)"
  echo "Authorization: Bearer $body.$sig"
}
