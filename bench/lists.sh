#!/usr/bin/env bash
# Lists of a grown shop, two builds side by side on one private cluster,
# each server on a database of its own:
#
# 1. One list of BENCH_ONE customers (30,000 by default: a few years of a
#    busy shop), GET /api/customers alone, the two builds taking turns
#    BENCH_ROUNDS times: wall time as curl sees it (median), the answer's
#    bytes and framing, and the server's peak resident set above where it
#    stood before the list (VmHWM, reset first). Both builds' answers are
#    checked to be the same bytes.
# 2. The shop grown to BENCH_CUSTOMERS customers (100,000) and BENCH_ITEMS
#    items (40,000) with 2,000-character notes; eight clerks (each a
#    signed-in associate of their own) listing the customers and the items
#    in turn, in a loop for BENCH_DURATION (30 s), beside an admin's import
#    analysis of a 2 MiB customer file in a loop: the answers' statuses per
#    kind, and the server's peak resident set above its idle one.
#
#   bench/lists.sh REF [build-dir]   REF: any commit (built in a scratch
#                                    folder as bench/ab.sh does); build-dir:
#                                    the current build (default: build)
#
#   BENCH_ONE        customers of the single list (default 30000)
#   BENCH_CUSTOMERS  customers of the grown shop (default 100000)
#   BENCH_ITEMS      items of the grown shop (default 40000)
#   BENCH_CLERKS     clerks listing at once (default 8)
#   BENCH_DURATION   seconds of the clerks' loop (default 30)
#   BENCH_ROUNDS     turns of the single list (default 5)
#   BENCH_PORT       first of the two server ports (default 18561)
#   BENCH_JOBS       compile jobs for REF's build (default 8)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
ref="${1:?usage: bench/lists.sh REF [build-dir]}"
build="${2:-$here/build}"
[ -x "$build/corvance" ] || { echo "no server at $build/corvance; build first" >&2; exit 1; }
one="${BENCH_ONE:-30000}"
customers="${BENCH_CUSTOMERS:-100000}"
items="${BENCH_ITEMS:-40000}"
clerks="${BENCH_CLERKS:-8}"
duration="${BENCH_DURATION:-30}"
rounds="${BENCH_ROUNDS:-5}"
base_port="${BENCH_PORT:-18561}"

. "$here/bench/common.sh"  # bench_ref_build, bench_pair_setup, bench_pair_start, bench_token
bench_ref_build "$ref" "$build"

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
bench_pair_setup corvance_lists
bench_pair_start ref "$ref_build/corvance" "$base_port"
bench_pair_start cur "$build/corvance" "$(( base_port + 1 ))"

kb() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$2/status"; }
mib() { echo "$(( $1 / 1024 )) MiB"; }

# Customers from..to as a counter's card holds them: a name, a phone, an
# address, an e-mail and a short note (some 460 bytes of answer each).
seed_customers() {  # <url> <from> <to>
  psql -q "$1" -c "INSERT INTO customers (first_name, last_name, phone, address, city, state, zip_code, email, notes, created_at)
    SELECT 'First' || g, (ARRAY['Smith', 'Jones', 'Ölund', 'Lee', 'Garcia'])[1 + g % 5],
           '555-' || lpad((g % 10000)::text, 4, '0'), g || ' Main Street', 'Lansing', 'MI', '48901',
           'c' || g || '@example.com', repeat('n', 100 + g % 200), timestamp '2021-01-01' + g * interval '1 minute'
    FROM generate_series($2, $3) g" >/dev/null
}
seed_items() {  # <url> <count>
  psql -q "$1" -c "INSERT INTO items (description, status, notes, asking_price, acquired_at)
    SELECT 'Item ' || g, 'available', repeat('x', 2000), 10 + g % 90, timestamp '2021-01-01' + g * interval '1 hour'
    FROM generate_series(1, $2) g" >/dev/null
}

for name in ref cur; do seed_customers "${urls[$name]}" 1 "$one"; done

echo
echo "REF $sha ($ref_build/corvance) against the current build ($build/corvance)"
echo
echo "### One list of $one customers, alone ($rounds turns each)"
echo
echo "| build | bytes | framing | median wall | turns (s) | RSS before | peak above before (highest) |"
echo "|---|---|---|---|---|---|---|"
declare -A walls peaks
for name in ref cur; do
  curl -sf -o "$work/$name.json" -D "$work/$name.head" -H "${tokens[$name]}" "http://127.0.0.1:${ports[$name]}/api/customers"
  walls[$name]=""
  peaks[$name]=0
done
for round in $(seq 1 "$rounds"); do
  for name in ref cur; do
    pid="${pid_of[$name]}"
    before=$(kb VmRSS "$pid")
    echo 5 >"/proc/$pid/clear_refs"
    t="$(curl -sf -o /dev/null -w '%{time_total}' -H "${tokens[$name]}" "http://127.0.0.1:${ports[$name]}/api/customers")"
    walls[$name]="${walls[$name]} $t"
    above=$(( $(kb VmHWM "$pid") - before ))
    [ "$above" -gt "${peaks[$name]}" ] && peaks[$name]=$above
    [ "$round" = 1 ] && eval "before_$name=$before"
  done
done
median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
for name in ref cur; do
  framing="$(awk 'tolower($1) == "content-length:" {print "Content-Length"} tolower($1) == "transfer-encoding:" {print $2}' \
    "$work/$name.head" | tr -d '\r')"
  b="before_$name"
  echo "| $name | $(stat -c %s "$work/$name.json") | $framing | $(median <<<"${walls[$name]}") s |${walls[$name]} | $(mib "${!b}") | $(mib "${peaks[$name]}") |"
done
echo
# Customers whose last names tie come in the order the plan gives them:
# e596a97 ran the list as one statement, which PostgreSQL plans in parallel
# at this size (a Gather Merge, whose ties come as the workers deliver),
# a cursor never. So the answers are compared as the same bytes, then as
# the same rows, and e596a97's second answer against its first.
curl -sf -o "$work/ref2.json" -H "${tokens[ref]}" "http://127.0.0.1:${ports[ref]}/api/customers"
if cmp -s "$work/ref.json" "$work/cur.json"; then echo "answers: the same bytes"; else echo "answers: not the same bytes"; fi
rows() { jq -c 'sort_by(.id)' "$1" | md5sum | cut -d' ' -f1; }
if [ "$(rows "$work/ref.json")" = "$(rows "$work/cur.json")" ]; then echo "answers: the same rows, each the same JSON"; else echo "answers: DIFFERENT ROWS"; fi
if cmp -s "$work/ref.json" "$work/ref2.json"; then echo "ref's two answers: the same bytes"; else echo "ref's two answers: not the same bytes (its ties' order varies)"; fi
cur2="$(curl -sf -H "${tokens[cur]}" "http://127.0.0.1:${ports[cur]}/api/customers" | md5sum | cut -d' ' -f1)"
if [ "$cur2" = "$(md5sum <"$work/cur.json" | cut -d' ' -f1)" ]; then echo "cur's two answers: the same bytes"; else echo "cur's two answers: not the same bytes"; fi
echo "time ratio (cur / ref, medians): $(awk -v a="$(median <<<"${walls[cur]}")" -v b="$(median <<<"${walls[ref]}")" 'BEGIN {printf "%.2f", a / b}')"

for name in ref cur; do
  seed_customers "${urls[$name]}" "$(( one + 1 ))" "$customers"
  seed_items "${urls[$name]}" "$items"
  psql -q "${urls[$name]}" -c "VACUUM ANALYZE customers, items" >/dev/null
done
awk 'BEGIN { print "first_name,last_name,phone"; for (i = 1; i <= 70000; i++) printf "Ann,Import %d,555-0100\n", i }' \
  >"$work/people.csv"

echo
echo "### $clerks clerks listing $customers customers and $items items (2,000-character notes) for $duration s, beside an admin's import analysis ($(( $(stat -c %s "$work/people.csv") / 1024 )) KiB file)"
echo
echo "| build | lists 200 | lists other | lists bytes | analyses 200 | analyses other | idle RSS | peak RSS | peak above idle |"
echo "|---|---|---|---|---|---|---|---|---|"
for name in ref cur; do
  pid="${pid_of[$name]}"
  api="http://127.0.0.1:${ports[$name]}/api"
  url="${urls[$name]}"  # bench_token's database
  clerk_tokens=()
  for i in $(seq 1 "$clerks"); do clerk_tokens+=("$(bench_token associate)"); done
  admin_token="$(bench_token admin)"
  sleep 3
  idle=$(kb VmRSS "$pid")
  echo 5 >"/proc/$pid/clear_refs"
  until=$(( $(date +%s) + duration ))
  loops=()
  for i in $(seq 1 "$clerks"); do
    (
      n=$i
      while [ "$(date +%s)" -lt "$until" ]; do
        path=/customers
        [ $(( n % 2 )) = 0 ] && path=/items
        curl -s -o /dev/null -w '%{http_code} %{size_download}\n' -H "${clerk_tokens[$(( i - 1 ))]}" "$api$path" || echo "000 0"
        n=$(( n + 1 ))
      done >"$work/clerk.$i"
    ) &
    loops+=($!)
  done
  (
    while [ "$(date +%s)" -lt "$until" ]; do
      curl -s -o /dev/null -w '%{http_code}\n' -H "$admin_token" -F entity=customers -F "file=@$work/people.csv" \
        "$api/migration/analyze" || echo 000
    done >"$work/analyses"
  ) &
  loops+=($!)
  for l in "${loops[@]}"; do wait "$l" || true; done
  peak=$(kb VmHWM "$pid")
  lists_ok=$(cat "$work"/clerk.* | awk '$1 == 200' | wc -l)
  lists_other="$(cat "$work"/clerk.* | awk '$1 != 200 {print $1}' | sort | uniq -c | awk '{printf "%s%s x%s", sep, $2, $1; sep=", "}')"
  lists_bytes=$(cat "$work"/clerk.* | awk '$1 == 200 {n += $2} END {printf "%.0f MiB", n / 1048576}')
  analyses_ok=$(awk '$1 == 200' "$work/analyses" | wc -l)
  analyses_other="$(awk '$1 != 200 {print $1}' "$work/analyses" | sort | uniq -c | awk '{printf "%s%s x%s", sep, $2, $1; sep=", "}')"
  echo "| $name | $lists_ok | ${lists_other:-none} | $lists_bytes | $analyses_ok | ${analyses_other:-none} | $(mib "$idle") | $(mib "$peak") | $(mib $(( peak - idle ))) |"
  rm -f "$work"/clerk.* "$work/analyses"
done
echo
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
