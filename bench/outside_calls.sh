#!/usr/bin/env bash
# The outside calls whose bodies are large, on this build and on REF (built
# by bench_ref_build) side by side on one cluster, against one fake on
# loopback (a small Python server reading each request whole, raw, and
# keeping its SHA-256):
#
# - A clerk's AI draft (`POST /api/ebay/items/{id}/generate?source=claude`)
#   from an item's six stored photos of 10 MiB, Claude answering after
#   BENCH_CLAUDE_DELAY seconds (default 20); meanwhile, once Claude has the
#   request, an admin's import analyses and restore uploads (unconfirmed:
#   nothing is restored), BENCH_ADMIN (default 20) of each, one after
#   another: their answers, the draft's status and the server's peak
#   resident memory above what it held before.
# - One LeadsOnline submission of a buy whose customer has three ID scans of
#   10 MiB (sealed by the server): its status, wall time and peak above
#   before.
# - The selling set-up's options (`GET /api/ebay/selling-setup/options`),
#   each of the four Sell API lists answered just under 4 MiB (this build's
#   cap), BENCH_OPTIONS_AT_ONCE (default 40) at once from two admins: the
#   answers, the peak above before and what is held 3 s after. A server
#   passing BENCH_RSS_LIMIT_MIB (default 8192) is stopped and said to be.
# - Whether the two builds sent Claude and LeadsOnline byte-identical
#   requests (head and body).
#
#   bench/outside_calls.sh REF [build-dir]      (default build dir: build)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
ref="${1:?usage: bench/outside_calls.sh REF [build-dir]}"
build="${2:-$here/build}"
[ -x "$build/corvance" ] || { echo "no server at $build/corvance; build first" >&2; exit 1; }
delay="${BENCH_CLAUDE_DELAY:-20}"
admin_count="${BENCH_ADMIN:-20}"
options_at_once="${BENCH_OPTIONS_AT_ONCE:-40}"
rss_limit=$(( ${BENCH_RSS_LIMIT_MIB:-8192} * 1024 ))

. "$here/bench/common.sh"
bench_ref_build "$ref" "$build"
bench_pair_setup corvance_outside

fake_port="${BENCH_FAKE_PORT:-18781}"
cat >"$work/fake.py" <<'EOF'
import hashlib, os, socket, sys, threading, time
port, work, delay = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
CAP = 4 << 20

def list_reply(lst, key):
    out, end, i = ['{"total":0,"%s":[' % lst], ']}', 0
    size = len(out[0]) + len(end)
    while True:
        rec = ('' if i == 0 else ',') + ('{"name":"Policy %d - ground shipping, handled in one business day, insured",'
               '"marketplaceId":"EBAY_US","categoryTypes":[{"name":"ALL_EXCLUDING_MOTORS_VEHICLES","default":true}],'
               '"description":"What the shop ships with, and how it is packed and handled.","%s":"%d"}') % (i, key, 6100000000000 + i)
        if size + len(rec) > CAP - 64: break
        out.append(rec); size += len(rec); i += 1
    out.append(end)
    return ''.join(out).encode()

lists = {"/sell/account/v1/fulfillment_policy": list_reply("fulfillmentPolicies", "fulfillmentPolicyId"),
         "/sell/account/v1/payment_policy": list_reply("paymentPolicies", "paymentPolicyId"),
         "/sell/account/v1/return_policy": list_reply("returnPolicies", "returnPolicyId"),
         "/sell/inventory/v1/location": list_reply("locations", "merchantLocationKey")}
lock = threading.Lock()

def answer(c, body, ctype="application/json"):
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: " + ctype.encode() + b"\r\nContent-Length: " +
              str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)

def serve(c):
    try:
        data = b""
        while b"\r\n\r\n" not in data:
            k = c.recv(1 << 16)
            if not k: return
            data += k
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length": length = int(value)
        while len(body) < length:
            k = c.recv(1 << 20)
            if not k: return
            body += k
        target = head.split(b" ")[1].decode()
        path = target.split("?")[0]
        digest = hashlib.sha256(head + b"\r\n\r\n" + body).hexdigest()
        if path == "/v1/messages":
            with lock:
                open(work + "/claude.log", "a").write("%s %d\n" % (digest, len(body)))
            open(work + "/claude.asked", "w").close()
            time.sleep(delay)
            return answer(c, b'{"content":[{"type":"text","text":"{\\"title\\":\\"Camera\\"}"}]}')
        if path == "/leads":
            with lock:
                open(work + "/leads.log", "a").write("%s %d\n" % (digest, len(body)))
            return answer(c, b'<?xml version="1.0" encoding="utf-8"?><soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/">'
                             b'<soap:Body><R><errorCode>0</errorCode></R></soap:Body></soap:Envelope>', "text/xml")
        if path.startswith("/identity/v1/oauth2/token"):
            return answer(c, b'{"access_token":"USER","expires_in":7200,"refresh_token":"R","refresh_token_expires_in":47304000}')
        if path in lists:
            return answer(c, lists[path])
        answer(c, b"{}")
    finally:
        c.close()

s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port)); s.listen(256)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
EOF
python3 "$work/fake.py" "$fake_port" "$work" "$delay" &
pair_pids+=($!)
fake="http://127.0.0.1:$fake_port"
export ANTHROPIC_BASE_URL="$fake" ANTHROPIC_API_KEY="sk-bench" EBAY_API_BASE="$fake" EBAY_AUTH_BASE="$fake/signin" \
  LEADS_SANDBOX_URL="$fake/leads" LEADS_STORE_ID="S1" LEADS_API_USERNAME="api-user" LEADS_API_PASSWORD="pw" \
  LEADS_ENVIRONMENT="sandbox"

# The same photos and scans for both builds: random bytes, written once.
boundary="benchOutsideBoundary$$"
for i in 1 2 3 4 5 6; do bench_photos_form "$work/photo$i" "$boundary" 10485760 1; done
for kind in id_front id_back thumbprint; do
  head -c 10485760 /dev/urandom >"$work/$kind.jpg"
done
printf 'first_name,last_name\nAnn,Lee\n' >"$work/customers.csv"
printf 'not a backup\n' >"$work/shop.sql"

declare -A items txns clerks admins second_admins
port=18791
for name in this ref; do
  bin="$build/corvance"
  [ "$name" = ref ] && bin="$ref_build/corvance"
  bench_pair_start "$name" "$bin" "$port"
  api="http://127.0.0.1:$port/api"
  clerks[$name]="$(url="${urls[$name]}" bench_token associate)"
  admins[$name]="$(url="${urls[$name]}" bench_token admin)"
  second_admins[$name]="$(url="${urls[$name]}" bench_token admin)"
  a="${admins[$name]}"
  item="$(curl -sf -H "${tokens[$name]}" -H 'Content-Type: application/json' -d '{"description":"Bench camera"}' \
    "$api/items" | sed -E 's/^\{"id":([0-9]+).*/\1/')"
  items[$name]="$item"
  for i in 1 2 3 4 5 6; do
    curl -sf -o /dev/null -H "${tokens[$name]}" -H "Content-Type: multipart/form-data; boundary=$boundary" \
      --data-binary @"$work/photo$i" "$api/items/$item/photos"
  done
  customer="$(curl -sf -H "${tokens[$name]}" -H 'Content-Type: application/json' \
    -d '{"first_name":"Ann","last_name":"Lee"}' "$api/customers" | sed -E 's/.*"id":([0-9]+).*/\1/')"
  for kind in id_front id_back thumbprint; do
    curl -sf -o /dev/null -H "${tokens[$name]}" -F "file=@$work/$kind.jpg;type=image/jpeg" -F "doc_type=$kind" \
      "$api/customers/$customer/documents"
  done
  employee="$(psql -qtA "${urls[$name]}" -c "SELECT min(id) FROM employees")"
  txns[$name]="$(psql -qtA "${urls[$name]}" -c "INSERT INTO transactions (type, customer_id, item_id, employee_id,
      amount, created_at) VALUES ('buy', $customer, $item, $employee, 80.00, '2026-01-02 10:00:00') RETURNING id" | head -n1)"
  curl -sf -o /dev/null -X PUT -H "$a" -H 'Content-Type: application/json' \
    -d '{"environment":"production","app_id":"APP","ru_name":"RU","cert_id":"CERT"}' "$api/ebay/connection/app"
  curl -sf -o /dev/null -H "$a" -H 'Content-Type: application/json' -d '{"code":"CODE"}' "$api/ebay/connection/exchange"
  port=$((port + 1))
done

rss() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$1/status"; }
hwm() { awk '$1 == "VmHWM:" { print $2 }' "/proc/$1/status"; }
counts() { sort "$1" | uniq -c | awk '{ printf "%s: %s  ", $2, $1 }'; }

echo "## A clerk's draft from six stored photos of 10 MiB, Claude answering after ${delay} s, the admin's work beside"
echo
printf '| build | draft | import analyses | restore uploads | peak above before |\n|---|---|---|---|---|\n'
for name in this ref; do
  pid="${pid_of[$name]}"
  api="http://127.0.0.1:${ports[$name]}/api"
  rm -f "$work/claude.asked"
  : >"$work/analyses.$name"
  : >"$work/restores.$name"
  sleep 3
  before="$(rss "$pid")"
  echo 5 >"/proc/$pid/clear_refs"
  curl -s -o "$work/draft.$name" -w '%{http_code}' -X POST -H "${clerks[$name]}" \
    "$api/ebay/items/${items[$name]}/generate?source=claude" >"$work/draft_code.$name" &
  draft_pid=$!
  for _ in $(seq 1 600); do [ -e "$work/claude.asked" ] && break; sleep 0.05; done
  for _ in $(seq 1 "$admin_count"); do
    curl -s -o /dev/null -w '%{http_code}\n' -H "${admins[$name]}" -F entity=customers \
      -F "file=@$work/customers.csv;type=text/csv" "$api/migration/analyze" >>"$work/analyses.$name"
    curl -s -o /dev/null -w '%{http_code}\n' -H "${admins[$name]}" -F "file=@$work/shop.sql;type=text/plain" \
      "$api/backups/upload-restore" >>"$work/restores.$name"
  done
  wait "$draft_pid" || true
  peak="$(hwm "$pid")"
  printf '| %s | %s | %s | %s | %s MiB |\n' "$name" "$(cat "$work/draft_code.$name")" "$(counts "$work/analyses.$name")" \
    "$(counts "$work/restores.$name")" "$(( (peak - before) / 1024 ))"
done
echo

echo "## One LeadsOnline submission of a buy with three ID scans of 10 MiB"
echo
printf '| build | status | wall s | peak above before |\n|---|---|---|---|\n'
for name in this ref; do
  pid="${pid_of[$name]}"
  sleep 3
  before="$(rss "$pid")"
  echo 5 >"/proc/$pid/clear_refs"
  out="$(curl -s -o "$work/leads.$name" -w '%{http_code} %{time_total}' -H "${clerks[$name]}" \
    -H 'Content-Type: application/json' -d "{\"transaction_ids\":[${txns[$name]}]}" \
    "http://127.0.0.1:${ports[$name]}/api/leads/submit")"
  peak="$(hwm "$pid")"
  printf '| %s | %s | %s | %s MiB |\n' "$name" "${out%% *}" "${out#* }" "$(( (peak - before) / 1024 ))"
done
echo

echo "## The selling set-up's options, ${options_at_once} at once from two admins, each list just under 4 MiB"
echo
printf '| build | answers | wall s | peak above before | 3 s after, above before |\n|---|---|---|---|---|\n'
for name in this ref; do
  pid="${pid_of[$name]}"
  sleep 3
  before="$(rss "$pid")"
  echo 5 >"/proc/$pid/clear_refs"
  : >"$work/options.$name"
  # Stops a server that passes the limit, before the machine has to.
  ( while kill -0 "$pid" 2>/dev/null; do
      [ "$(rss "$pid" 2>/dev/null || echo 0)" -gt "$rss_limit" ] && { kill -9 "$pid"; echo stopped >"$work/stopped.$name"; }
      sleep 0.05
    done ) &
  watch=$!
  start=$(date +%s.%N)
  for i in $(seq 1 "$options_at_once"); do
    who="${admins[$name]}"
    [ $((i % 2)) = 0 ] && who="${second_admins[$name]}"
    curl -s -o /dev/null -w '%{http_code}\n' -H "$who" \
      "http://127.0.0.1:${ports[$name]}/api/ebay/selling-setup/options" >>"$work/options.$name" &
  done
  wait $(jobs -p | grep -v -x -F "$(printf '%s\n' "${pair_pids[@]}" "$watch")") 2>/dev/null || true
  secs="$(echo "$(date +%s.%N) - $start" | bc | cut -c1-5)"
  if [ -e "$work/stopped.$name" ]; then
    printf '| %s | %s | %s | past %s MiB: stopped | |\n' "$name" "$(counts "$work/options.$name")" "$secs" \
      "$(( rss_limit / 1024 ))"
  else
    peak="$(hwm "$pid")"
    sleep 3
    after="$(rss "$pid")"
    printf '| %s | %s | %s | %s MiB | %s MiB |\n' "$name" "$(counts "$work/options.$name")" "$secs" \
      "$(( (peak - before) / 1024 ))" "$(( (after - before) / 1024 ))"
  fi
  kill "$watch" 2>/dev/null || true
done
echo

echo "## What the peers were sent (SHA-256 of the request, head and body, and the body's length)"
echo
for log in claude leads; do
  echo "$log:"
  sort "$work/$log.log" | uniq -c | sed 's/^/  /'
done
