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
#   bench_open_loan                  opens one loan with loan_body; exits
#                                    when it is refused
#   bench_loan_vs_pgbench            prints the table of loans opened per
#                                    second at 8 connections beside pgbench's
#                                    default write transaction at 8, taking
#                                    turns BENCH_ROUNDS times (default 3),
#                                    each on a fresh drawer, and the median
#                                    ratio
#   bench_fresh_drawer               closes the open drawer and opens another
#   wrk_run <connections> <path> [lua-script]
#                                    prints "requests/s p99 mean" (wrk's
#                                    units), signed in with $auth
#   pgbench_tps <connections> [options]
#                                    prints pgbench's transactions/s
#   bench_ref_build <ref> <build-dir>
#                                    exports the commit into a scratch folder
#                                    under /tmp and builds its server there,
#                                    with the build type of <build-dir>; the
#                                    folder is kept for the next run of the
#                                    same commit (BENCH_JOBS: parallel jobs,
#                                    default 8); sets sha ref_build.
#                                    BENCH_REF_BUILD names a build folder of
#                                    REF made elsewhere (a clone checked out
#                                    at it) to take instead
#   bench_photos_form <file> <boundary> <bytes> <count>
#                                    writes a multipart form of <count>
#                                    photo files (field "files") of <bytes>
#                                    random bytes each into <file>
#   bench_pair_setup <db-prefix>     for two builds side by side on one
#                                    cluster (bench/ab.sh, bench/stalls.sh):
#                                    sets admin salt work; on exit stops the
#                                    servers and drops their databases
#   bench_pair_start <name> <binary> <port>
#                                    a database of its own (each build
#                                    migrates its own schema) and a server on
#                                    it; sets ports[name] pid_of[name]
#                                    urls[name] and tokens[name] (a manager's
#                                    "Authorization" value)
#   bench_pledge_setup <auth> <api>  a customer with an ID image on file and
#                                    an open drawer; sets loan_body (a pawn
#                                    loan intake for that customer) and
#                                    writes $work/loan.lua posting it (wrk)

bench_ref_build() {
  local ref_src build_type
  sha="$(git -C "$here" rev-parse --short "$1^{commit}")"
  if [ -n "${BENCH_REF_BUILD:-}" ]; then
    ref_build="$BENCH_REF_BUILD"
    [ -x "$ref_build/corvance" ] || { echo "no server at $ref_build/corvance" >&2; exit 1; }
    return
  fi
  ref_src="/tmp/corvance-ab-$sha"
  ref_build="$ref_src/build"
  # Runs on one machine share the folder: one builds it while the others
  # wait, rather than remove it from under each other.
  exec 9>"$ref_src.lock"
  flock 9
  if [ ! -x "$ref_build/corvance" ]; then
    rm -rf "$ref_src"
    mkdir -p "$ref_src"
    git -C "$here" archive "$sha" | tar -x -C "$ref_src"
    build_type="$(awk -F= '/^CMAKE_BUILD_TYPE:/ {print $2}' "$2/CMakeCache.txt")"
    cmake -S "$ref_src" -B "$ref_build" -G Ninja -DCMAKE_BUILD_TYPE="${build_type:-RelWithDebInfo}" >/dev/null
    cmake --build "$ref_build" -j"${BENCH_JOBS:-8}" --target corvance >/dev/null
  fi
  flock -u 9
}

bench_start() {
  admin="$("$here/scripts/pg")"
  db="$1_$$"
  url="${admin%/*}/$db"
  port="$2"
  salt="bench-salt-$$"
  psql -q "$admin" -c "CREATE DATABASE $db"
  trap bench_cleanup EXIT

  work="$(mktemp -d)"
  bench_serve
}

# (Re)starts the server on the scratch database and waits until it answers.
bench_serve() {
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

# What opening a pawn loan needs: a customer with an ID image on file and an
# open drawer (opened by the newest employee).
bench_pledge_setup() {
  local auth="$1" api="$2" customer employee
  customer="$(curl -sf -H "$auth" -H 'Content-Type: application/json' \
    -d '{"first_name":"Bench","last_name":"Pledger"}' "$api/customers" | sed -E 's/.*"id":([0-9]+).*/\1/')"
  printf '\x89PNG\r\n\x1a\n' >"$work/id.png"
  curl -sf -o /dev/null -H "$auth" -F "file=@$work/id.png;type=image/png" -F doc_type=id_front \
    "$api/customers/$customer/documents" || { echo "ID image upload failed" >&2; exit 1; }
  bench_fresh_drawer
  loan_body="{\"customer_id\": $customer, \"description\": \"Bench ring\", \"principal\": 25}"
  cat >"$work/loan.lua" <<EOF
wrk.method = "POST"
wrk.body = '$loan_body'
wrk.headers["Content-Type"] = "application/json"
EOF
}

# Closes the open drawer of $url and opens another (by the newest
# employee). Each money row checks the figures of its drawer session, which
# costs in proportion to the rows the session already holds: a run that
# starts on a fresh drawer measures a shop's day, not the end of a drawer
# that ten earlier runs filled.
bench_fresh_drawer() {
  local employee
  employee="$(psql -qtA "$url" -c "SELECT max(id) FROM employees")"
  psql -q "$url" -c "UPDATE cash_drawer_sessions SET closed_at = now() AT TIME ZONE 'utc' WHERE closed_at IS NULL" >/dev/null
  psql -q "$url" -c "INSERT INTO cash_drawer_sessions (global_id, employee_id, opened_at, opening_amount)
    VALUES (gen_random_uuid(), $employee, now() AT TIME ZONE 'utc', 1000000)" >/dev/null
}

# Both run for $duration.
wrk_run() {  # connections path [lua-script]
  local script=()
  [ $# -ge 3 ] && script=(-s "$3")
  local threads=$(( $1 < 4 ? $1 : 4 ))
  wrk -t"$threads" -c"$1" -d"$duration" --latency -H "$auth" "${script[@]}" "http://127.0.0.1:$port$2" \
    | awk '/Requests\/sec/ {rps=$2} /^ +99%/ {p99=$2} /^ +Latency/ && avg == "" {avg=$2} END {printf "%s %s %s", rps, p99, avg}'
}
pgbench_tps() {  # connections [extra options]
  local c="$1"
  shift
  pgbench -n "$@" -c "$c" -j "$(( c < 4 ? c : 4 ))" -T "${duration%s}" "$url" 2>/dev/null | awk '/^tps/ {print $3; exit}'
}

bench_open_loan() {
  local status
  status="$(curl -s -o "$work/loan.json" -w '%{http_code}' -H "$auth" -H 'Content-Type: application/json' \
    -d "$loan_body" "http://127.0.0.1:$port/api/loans")"
  [ "$status" = 200 ] || { echo "loan refused ($status): $(cat "$work/loan.json")" >&2; exit 1; }
}

# Expects pgbench's tables (pgbench -i) in the scratch database. A single
# pgbench run on this shared machine moves by 10-20 % from one run to the
# next, so the two take turns BENCH_ROUNDS times (default 3) and the median
# ratio is the figure.
bench_loan_vs_pgbench() {
  local rps p99 tps ratios=() round
  echo "| run | connections | per second | p99 | ratio |"
  echo "|---|---|---|---|---|"
  for round in $(seq 1 "${BENCH_ROUNDS:-3}"); do
    bench_fresh_drawer
    read -r rps p99 _ <<<"$(wrk_run 8 /api/loans "$work/loan.lua")"
    tps="$(pgbench_tps 8)"
    ratios+=("$(awk -v a="$rps" -v b="$tps" 'BEGIN {printf "%.2f", a / b}')")
    echo "| POST /api/loans (round $round) | 8 | $rps | $p99 | |"
    echo "| pgbench (TPC-B-like) (round $round) | 8 | $tps | | ${ratios[-1]} |"
  done
  echo
  echo "Median ratio of the rounds: $(printf '%s\n' "${ratios[@]}" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')"
}

bench_pair_setup() {
  pair_prefix="$1"
  admin="$("$here/scripts/pg")"
  salt="bench-salt-$$"
  work="$(mktemp -d)"
  pair_pids=()
  pair_dbs=()
  declare -gA ports pid_of urls tokens
  trap bench_pair_cleanup EXIT
}

bench_pair_cleanup() {
  for p in "${pair_pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  for d in "${pair_dbs[@]}"; do psql -q "$admin" -c "DROP DATABASE IF EXISTS $d WITH (FORCE)" >/dev/null 2>&1 || true; done
  rm -rf "$work"
}

bench_pair_start() {
  local name="$1" bin="$2" port="$3" db="${pair_prefix}_${1}_$$" url status
  url="${admin%/*}/$db"
  psql -q "$admin" -c "CREATE DATABASE $db"
  pair_dbs+=("$db")
  urls[$name]="$url"
  DATABASE_URL="$url" PIN_SALT="$salt" TLS_ENABLED=0 PORT="$port" BACKUP_DIR="$work/$name" \
    BACKUP_AUTO=0 SYNC_LOOP=0 "$bin" >"$work/$name.log" 2>&1 &
  pid_of[$name]=$!
  pair_pids+=($!)
  ports[$name]="$port"
  for _ in $(seq 1 150); do
    curl -sf "http://127.0.0.1:$port/api/health" >/dev/null 2>&1 && break
    sleep 0.2
  done
  curl -sf "http://127.0.0.1:$port/api/health" >/dev/null || { cat "$work/$name.log"; exit 1; }
  tokens[$name]="$(bench_token manager)"
  status="$(curl -s -o /dev/null -w '%{http_code}' -H "${tokens[$name]}" "http://127.0.0.1:$port/api/employees/me")"
  [ "$status" = 200 ] || { echo "$name: token refused ($status)" >&2; exit 1; }
}

# bench_hub_start BIN DATA_DIR DB PORT LOG: the Hub on a fresh database DB
# (made here), plain HTTP on PORT, its local console on PORT+1 and the
# relay's origin on PORT+2, with the owner set up on the console; its
# process id in hub_pid.
bench_hub_start() {
  local bin="$1" dir="$2" db="$3" port="$4" log="$5"
  psql -q "$admin" -c "CREATE DATABASE $db"
  mkdir -p "$dir"
  env -u HUB_ENV_FILE -u ENV_FILE -u BACKUP_DIR HUB_DATABASE_URL="${admin%/*}/$db" HUB_DATA_DIR="$dir" \
    HUB_BACKUP_AUTO=0 HUB_TLS=0 HUB_PORT="$port" HUB_LOCAL_PORT=$((port + 1)) \
    HUB_RELAY_ORIGIN_PORT=$((port + 2)) "$bin" --hub >"$log" 2>&1 &
  hub_pid=$!
  for _ in $(seq 1 150); do
    curl -sf -m 2 "http://127.0.0.1:$port/api/health" >/dev/null 2>&1 && break
    sleep 0.2
  done
  curl -sf -m 30 -o /dev/null -H 'Content-Type: application/json' \
    -d '{"hub_name":"Bench","username":"owner","display_name":"Owner","password":"a good password"}' \
    "http://127.0.0.1:$((port + 1))/api/hub/setup" || { cat "$log"; exit 1; }
}

bench_photos_form() {
  local file="$1" boundary="$2" bytes="$3" count="$4" i
  head -c "$bytes" /dev/urandom >"$file.photo"
  : >"$file"
  for i in $(seq 1 "$count"); do
    printf -- '--%s\r\nContent-Disposition: form-data; name="files"; filename="p%d.jpg"\r\nContent-Type: image/jpeg\r\n\r\n' \
      "$boundary" "$i" >>"$file"
    cat "$file.photo" >>"$file"
    printf '\r\n' >>"$file"
  done
  printf -- '--%s--\r\n' "$boundary" >>"$file"
  rm -f "$file.photo"
}
