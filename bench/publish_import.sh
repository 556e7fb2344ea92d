#!/usr/bin/env bash
# A normal listing publish and a normal import, on this build and on REF
# (built by bench_ref_build) side by side on one cluster, the two servers
# taking turns BENCH_ROUNDS times (default 7): the medians of the wall time
# and their ratio (this / REF).
#
# - Publish: `POST /api/ebay/listings/{id}/publish` of an item with
#   BENCH_PHOTOS photos (default 6) of BENCH_PHOTO_BYTES (default 3 MiB),
#   eBay connected (production) and faked on loopback by a small Python
#   server that reads each request whole and answers as eBay does: the
#   photos hosted, the inventory item, the offer and the publish.
# - Import: `POST /api/migration/import` of 20,000 customers (the file of
#   bench/migration.sh, cut), as a dry run (commit=false).
#
# Each server's peak resident memory (VmHWM) is printed at the end. With
# BENCH_AT_ONCE=N, then N publishes at once on each build (from two
# clerks): the answers, the wall time of the last, and the server's peak
# resident memory above what it held before. With
# BENCH_BAD_ROWS=1, then one dry run on each build of the file of refused
# rows (`first_name,last_name`, then `a,` up to the CSV cap): its wall time,
# error_count, and the server's peak resident memory above what it held
# before.
#
#   bench/publish_import.sh REF [build-dir]      (default build dir: build)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
ref="${1:?usage: bench/publish_import.sh REF [build-dir]}"
build="${2:-$here/build}"
[ -x "$build/corvance" ] || { echo "no server at $build/corvance; build first" >&2; exit 1; }
rounds="${BENCH_ROUNDS:-7}"
photos="${BENCH_PHOTOS:-6}"
photo_bytes="${BENCH_PHOTO_BYTES:-3145728}"

. "$here/bench/common.sh"
bench_ref_build "$ref" "$build"
bench_pair_setup corvance_pubimp

# eBay on loopback.
fake_port="${BENCH_FAKE_PORT:-18681}"
cat >"$work/fake_ebay.py" <<'EOF'
import json, sys
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def answer(self, body):
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        while n > 0:
            n -= len(self.rfile.read(min(n, 1 << 20)))
    def do_POST(self):
        self.read_body()
        p = self.path
        if p.startswith("/identity/v1/oauth2/token"):
            return self.answer({"access_token": "USER", "expires_in": 7200, "refresh_token": "R",
                                "refresh_token_expires_in": 47304000})
        if p.endswith("/image/create_image_from_file"):
            return self.answer({"imageUrl": "https://i.ebayimg.example/p.jpg"})
        if p.endswith("/publish"):
            return self.answer({"listingId": "110001"})
        return self.answer({"offerId": "O1"})
    def do_PUT(self):
        self.read_body()
        self.answer({})
    def do_GET(self):
        self.answer({"offers": []})
ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
EOF
python3 "$work/fake_ebay.py" "$fake_port" &
pair_pids+=($!)
export EBAY_API_BASE="http://127.0.0.1:$fake_port" EBAY_AUTH_BASE="http://127.0.0.1:$fake_port/signin" \
  EBAY_MEDIA_BASE="http://127.0.0.1:$fake_port/media"

# The photos' body, written once: random bytes.
boundary="benchPublishBoundary$$"
bench_photos_form "$work/photos" "$boundary" "$photo_bytes" "$photos"
awk 'BEGIN {
  print "Customer #,First Name,Last Name,Phone,Email,Address,City,State,ZIP,DOB,ID Type,DL Number";
  for (i = 1; i <= 20000; i++)
    printf "C%06d,First%d,Last%d,(%03d) %03d-%04d,p%d@example.com,%d Main St,Flint,MI,4850%d,%d/%d/19%02d,DL,D%09d\n",
      i, i, i % 9000, 200 + i % 700, i % 1000, i % 10000, i, i % 999, i % 10, 1 + i % 12, 1 + i % 28, 40 + i % 60, i;
}' >"$work/customers.csv"

declare -A listing admins mapping
port=18691
for name in this ref; do
  bin="$build/corvance"
  [ "$name" = ref ] && bin="$ref_build/corvance"
  bench_pair_start "$name" "$bin" "$port"
  api="http://127.0.0.1:$port/api"
  admins[$name]="$(url="${urls[$name]}" bench_token admin)"
  a="${admins[$name]}"
  curl -sf -o /dev/null -X PUT -H "$a" -H 'Content-Type: application/json' \
    -d '{"environment":"production","app_id":"APP","ru_name":"RU","cert_id":"CERT"}' "$api/ebay/connection/app"
  curl -sf -o /dev/null -H "$a" -H 'Content-Type: application/json' -d '{"code":"CODE"}' "$api/ebay/connection/exchange"
  curl -sf -o /dev/null -X PUT -H "$a" -H 'Content-Type: application/json' \
    -d '{"ebay_fulfillment_policy_id":"FP","ebay_payment_policy_id":"PP","ebay_return_policy_id":"RP","ebay_location_key":"LOC"}' \
    "$api/ebay/selling-setup"
  item="$(curl -sf -H "${tokens[$name]}" -H 'Content-Type: application/json' -d '{"description":"Bench camera"}' \
    "$api/items" | sed -E 's/^\{"id":([0-9]+).*/\1/')"
  curl -sf -o /dev/null -H "${tokens[$name]}" -H "Content-Type: multipart/form-data; boundary=$boundary" \
    --data-binary @"$work/photos" "$api/items/$item/photos"
  listing[$name]="$(psql -qtA "${urls[$name]}" -c "INSERT INTO ebay_listings (item_id, title, ebay_category, description,
      suggested_price, status, created_at, updated_at) VALUES ($item, 'Bench camera', '31388 - Digital Cameras',
      'A camera', 125.00, 'draft', now(), now()) RETURNING id" | head -n1)"
  mapping[$name]="$(curl -sf -H "$a" -F entity=customers -F "file=@$work/customers.csv" "$api/migration/analyze" |
    jq -c '.suggested_mapping')"
  port=$((port + 1))
done

publish() {  # name -> seconds
  local status
  status="$(curl -s -o "$work/answer" -w '%{http_code} %{time_total}' -X POST -H "${tokens[$1]}" \
    "http://127.0.0.1:${ports[$1]}/api/ebay/listings/${listing[$1]}/publish")"
  [ "${status%% *}" = 200 ] || { echo "$1 publish: $status $(head -c 300 "$work/answer")" >&2; exit 1; }
  echo "${status#* }"
}
import() {  # name -> seconds
  local status
  status="$(curl -s -o "$work/answer" -w '%{http_code} %{time_total}' -H "${admins[$1]}" -F entity=customers \
    -F "mapping=${mapping[$1]}" -F commit=false -F "file=@$work/customers.csv" \
    "http://127.0.0.1:${ports[$1]}/api/migration/import")"
  [ "${status%% *}" = 200 ] || { echo "$1 import: $status $(head -c 300 "$work/answer")" >&2; exit 1; }
  echo "${status#* }"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

for name in this ref; do publish "$name" >/dev/null; import "$name" >/dev/null; done  # warm
declare -A pub imp
for r in $(seq 1 "$rounds"); do
  for name in this ref; do
    pub[$name]+="$(publish "$name") "
    imp[$name]+="$(import "$name") "
  done
done
printf '| step | this (median s) | %s (median s) | ratio |\n|---|---|---|---|\n' "$sha"
for step in publish import; do
  declare -n times="${step:0:3}"
  t="$(tr ' ' '\n' <<<"${times[this]}" | grep . | median)"
  f="$(tr ' ' '\n' <<<"${times[ref]}" | grep . | median)"
  printf '| %s | %s | %s | %.2f |\n' "$step" "$t" "$f" "$(echo "$t / $f" | bc -l)"
done
for name in this ref; do
  echo "$name: peak resident $(awk '$1 == "VmHWM:" { print int($2 / 1024) " MiB" }' "/proc/${pid_of[$name]}/status")"
done

if [ "${BENCH_AT_ONCE:-0}" -gt 0 ]; then
  printf '| %s publishes at once | answers | wall s | peak above before |\n|---|---|---|---|\n' "$BENCH_AT_ONCE"
  for name in this ref; do
    pid="${pid_of[$name]}"
    second="$(url="${urls[$name]}" bench_token associate)"
    before="$(awk '$1 == "VmRSS:" { print $2 }' "/proc/$pid/status")"
    echo 5 >"/proc/$pid/clear_refs"
    start=$(date +%s.%N)
    for i in $(seq 1 "$BENCH_AT_ONCE"); do
      who="${tokens[$name]}"
      [ $((i % 2)) = 0 ] && who="$second"
      curl -s -o /dev/null -w '%{http_code}\n' -X POST -H "$who" \
        "http://127.0.0.1:${ports[$name]}/api/ebay/listings/${listing[$name]}/publish" >>"$work/codes.$name" &
    done
    wait $(jobs -p | grep -v -x -F "$(printf '%s\n' "${pair_pids[@]}")") 2>/dev/null || true
    secs="$(echo "$(date +%s.%N) - $start" | bc | cut -c1-5)"
    peak="$(awk '$1 == "VmHWM:" { print $2 }' "/proc/$pid/status")"
    printf '| %s | %s | %s | %s MiB |\n' "$name" "$(sort "$work/codes.$name" | uniq -c | awk '{ printf "%s: %s  ", $2, $1 }')" \
      "$secs" "$(( (peak - before) / 1024 ))"
  done
fi

if [ "${BENCH_BAD_ROWS:-0}" = 1 ]; then
  # 8,736,000 rows: 26,208,021 bytes, under the cap of 26,214,400.
  awk 'BEGIN { print "first_name,last_name"; for (i = 0; i < 8736000; i++) print "a," }' >"$work/bad.csv"
  printf '| bad-rows dry run | wall s | error_count | peak above before |\n|---|---|---|---|\n'
  for name in this ref; do
    pid="${pid_of[$name]}"
    before="$(awk '$1 == "VmRSS:" { print $2 }' "/proc/$pid/status")"
    echo 5 >"/proc/$pid/clear_refs"
    out="$(curl -s -w ' %{time_total}' -H "${admins[$name]}" -F entity=customers \
      -F 'mapping={"first_name":"first_name","last_name":"last_name"}' -F commit=false -F "file=@$work/bad.csv" \
      "http://127.0.0.1:${ports[$name]}/api/migration/import")"
    peak="$(awk '$1 == "VmHWM:" { print $2 }' "/proc/$pid/status")"
    printf '| %s | %s | %s | %s MiB |\n' "$name" "${out##* }" "$(jq -r .error_count <<<"${out% *}")" \
      "$(( (peak - before) / 1024 ))"
  done
fi
