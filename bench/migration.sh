#!/usr/bin/env bash
# Import timings: generated exports of 50,000 customers, 100,000 items and
# 20,000 loans (every loan's borrower among the customers) committed through
# POST /api/migration/import on a scratch database, in that order, then the
# customer file once more as a dry run (every row already here).
#
#   bench/migration.sh [build-dir]        (default: build)
#
# Prints per run the rows, the wall time as curl sees it, rows per second
# and the server's peak resident memory (VmHWM) after the run.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
[ -x "$build/corvance" ] || { echo "no server at $build/corvance; build first" >&2; exit 1; }

. "$here/bench/common.sh"
bench_start corvance_migration_bench "${BENCH_PORT:-18539}"
files="$(mktemp -d)"
trap 'bench_cleanup; rm -rf "$files"' EXIT

# The import routes are admin only.
auth="$(bench_token admin)"

gen_start=$(date +%s.%N)
awk 'BEGIN {
  srand(7);
  print "Customer #,First Name,Last Name,Phone,Email,Address,City,State,ZIP,DOB,ID Type,DL Number";
  for (i = 1; i <= 50000; i++)
    printf "C%06d,First%d,Last%d,(%03d) %03d-%04d,p%d@example.com,%d Main St,Flint,MI,4850%d,%d/%d/19%02d,DL,D%09d\n",
      i, i, i % 9000, 200 + i % 700, i % 1000, i % 10000, i, i % 999, i % 10, 1 + i % 12, 1 + i % 28, 40 + i % 60, i;
}' > "$files/customers.csv"
awk 'BEGIN {
  split("Jewelry,Electronics,Tools,Firearms,Guitar,Coins,Watches,Misc", cat, ",");
  print "Stock No,Description,Category,Serial,Condition,Weight,Karat,Cost,Price,Qty";
  for (i = 1; i <= 100000; i++)
    printf "S%07d,Item number %d,%s,%s,Good,%d.%d,14K,$%d.00,\"$1,%03d.50\",%d\n",
      i, i, cat[1 + i % 8], (i % 3 == 0 ? "" : "SN" i), i % 50, i % 10, 10 + i % 400, i % 1000, 1 + i % 4;
}' > "$files/items.csv"
awk 'BEGIN {
  print "Ticket,First,Last,Phone,DL,Item,Category,Serial,Amount,Rate,Fee,Opened,Due";
  for (i = 1; i <= 20000; i++) {
    c = 1 + (i * 7) % 50000;
    printf "L%06d,First%d,Last%d,,D%09d,Pledge %d,Tools,,%d.00,0.03,1.00,2026-%02d-%02d,\n",
      i, c, c % 9000, c, i, 20 + i % 500, 1 + i % 12, 1 + i % 28;
  }
}' > "$files/loans.csv"
echo "generated in $(echo "$(date +%s.%N) - $gen_start" | bc | cut -c1-5) s:" \
  "$(du -h "$files"/*.csv | awk '{printf "%s %s  ", $2, $1}')" >&2

mapping() {  # the importer's own suggestion for the file
  curl -sf -H "$auth" -F "entity=$1" -F "file=@$2" "http://127.0.0.1:$port/api/migration/analyze" |
    jq -c '.suggested_mapping'
}

printf '| run | rows | imported | duplicates | wall s | rows/s | server peak RSS |\n|---|---|---|---|---|---|---|\n'
run() {  # entity file commit
  local map start out secs
  map="$(mapping "$1" "$2")"
  start=$(date +%s.%N)
  out="$(curl -sf -H "$auth" -F "entity=$1" -F "mapping=$map" -F "commit=$3" -F "file=@$2" \
    "http://127.0.0.1:$port/api/migration/import")"
  secs=$(echo "$(date +%s.%N) - $start" | bc)
  printf '| %s %s | %s | %s | %s | %.1f | %.0f | %s |\n' "$1" "$([ "$3" = true ] && echo commit || echo 'dry run')" \
    "$(jq .total_rows <<<"$out")" "$(jq .imported <<<"$out")" "$(jq .duplicates <<<"$out")" "$secs" \
    "$(echo "$(jq .total_rows <<<"$out") / $secs" | bc -l)" \
    "$(awk '/VmHWM/ {printf "%.0f MB", $2 / 1024}' "/proc/$server_pid/status")"
  [ "$(jq .error_count <<<"$out")" = 0 ] || { jq -c '.errors[:3]' <<<"$out" >&2; exit 1; }
}
total_start=$(date +%s.%N)
run customers "$files/customers.csv" true
run items "$files/items.csv" true
run loans "$files/loans.csv" true
run customers "$files/customers.csv" false
echo "all four runs: $(echo "$(date +%s.%N) - $total_start" | bc | cut -c1-5) s" >&2
