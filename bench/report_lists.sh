#!/usr/bin/env bash
# The reports and shift views that answer lists, over a year of a busy
# shop, two builds side by side on one private cluster, each server on a
# database of its own seeded alike: bench/reports_seed.sql (2025: 200,000
# tickets, two shifts a day), a shift left open in December with 20,000
# tickets and 5,000 drawer events on it, a year of four people's shifts on
# the time clock, 30,000 customers and 100 wants.
#
# For each route: the answer of each build once (its bytes, checked to be
# the same for both builds, and the median wall time of BENCH_ROUNDS), then
# BENCH_AT_ONCE of it at once from one manager (bench/hub_lists.py: the
# server's peak resident memory above where it stood, where it is 3 s
# after, the answers by status).
#
#   bench/report_lists.sh REF [build-dir]
#
#   BENCH_REF_BIN    the reference server to use as it is, instead of
#                    building REF (as bench/ab.sh builds it)
#   BENCH_ROUNDS     turns of the single answer (default 3)
#   BENCH_AT_ONCE    requests of the flood (default 40)
#   BENCH_GUARD_MIB  a server past this above where a flood began is ended
#                    (default 2048)
#   BENCH_PORT       first of the two server ports (default 18571)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
ref="${1:?usage: bench/report_lists.sh REF [build-dir]}"
build="${2:-$here/build}"
[ -x "$build/corvance" ] || { echo "no server at $build/corvance; build first" >&2; exit 1; }
rounds="${BENCH_ROUNDS:-3}"
at_once="${BENCH_AT_ONCE:-40}"
guard_mib="${BENCH_GUARD_MIB:-2048}"
base_port="${BENCH_PORT:-18571}"

. "$here/bench/common.sh"
if [ -n "${BENCH_REF_BIN:-}" ]; then
  ref_bin="$BENCH_REF_BIN"
  sha="$(git -C "$here" rev-parse --short "$ref^{commit}" 2>/dev/null || echo "$ref")"
else
  bench_ref_build "$ref" "$build"
  ref_bin="$ref_build/corvance"
fi
bench_pair_setup corvance_report_lists
bench_pair_start ref "$ref_bin" "$base_port"
bench_pair_start cur "$build/corvance" $((base_port + 1))

for name in ref cur; do
  {
    cat "$here/bench/reports_seed.sql"
    cat <<'SQL'
INSERT INTO cash_drawer_sessions (register_id, employee_id, opened_at, opening_amount)
VALUES (1, 1, timestamp '2025-12-01 08:00', 150.00);
INSERT INTO transactions (type, customer_id, item_id, employee_id, amount, tender_type, drawer_session_id, notes,
                          created_at)
SELECT 'sale', g % 5000 + 1, g % 100000 + 1, 1, (10 + g % 100)::numeric(10, 2), 'cash',
       (SELECT max(id) FROM cash_drawer_sessions), 'note ' || g, timestamp '2025-12-01 08:00' + g * interval '2 minutes'
FROM generate_series(1, 20000) g;
INSERT INTO drawer_events (session_id, event_type, amount, reason, created_at)
SELECT (SELECT max(id) FROM cash_drawer_sessions), CASE WHEN g % 2 = 0 THEN 'pay_in' ELSE 'pay_out' END::drawereventtype,
       5.00, 'Change for the till ' || g, timestamp '2025-12-01 08:00' + g * interval '8 minutes'
FROM generate_series(1, 5000) g;
INSERT INTO employees (first_name, last_name, pin_hash, role)
SELECT 'Shift', 'Worker ' || g, repeat('0', 64), 'associate' FROM generate_series(1, 3) g;
INSERT INTO time_clock_entries (employee_id, clock_in, clock_out, notes)
SELECT e.id, timestamp '2025-01-01 08:00' + d * interval '1 day', timestamp '2025-01-01 16:00' + d * interval '1 day',
       'Shift ' || d
FROM employees e, generate_series(0, 364) d WHERE e.first_name IN ('Seed', 'Shift');
INSERT INTO customers (first_name, last_name, phone, notes)
SELECT 'More' || g, 'Customer' || g, '555-' || lpad((g % 10000)::text, 4, '0'), repeat('n', 200)
FROM generate_series(1, 25000) g;
INSERT INTO want_list_entries (customer_id, description, notes, status, created_at)
SELECT g * 97, 'item ' || g || ' gold', repeat('w', 200), 'open', timestamp '2025-01-01' + g * interval '1 day'
FROM generate_series(1, 100) g;
ANALYZE;
SQL
  } | psql -q -v ON_ERROR_STOP=1 "${urls[$name]}" >/dev/null
done

year="start=2025-01-01&end=2025-12-31"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "REF $sha against the current build; a year of a busy shop; $at_once at once"
echo
echo "| route | answer | same bytes | median s, $sha | median s, this | build | peak above before | 3 s after | answers |"
echo "|---|---|---|---|---|---|---|---|---|"
for target in "/api/reports/form-8300?threshold=0&$year" "/api/reports/sales-tax?$year" "/api/reports/registers?$year" \
              "/api/shopfloor/timeclock?$year" "/api/shopfloor/wants?status=" "/api/drawer/active"; do
  declare -A median sum
  for name in ref cur; do
    url="http://127.0.0.1:${ports[$name]}$target"
    curl -sf -o "$work/$name.body" -H "${tokens[$name]}" "$url" || { echo "failed: $name $target" >&2; exit 1; }
    sum[$name]="$(sha256sum <"$work/$name.body" | cut -c1-16)"
    for _ in $(seq 1 "$rounds"); do
      curl -s -o /dev/null -w '%{time_total}\n' -H "${tokens[$name]}" "$url"
    done | sort -n >"$work/times"
    median[$name]="$(awk '{t[NR] = $1} END {printf "%.2f", t[int((NR + 1) / 2)]}' "$work/times")"
  done
  same=no
  [ "${sum[ref]}" = "${sum[cur]}" ] && same=yes
  bytes="$(stat -c %s "$work/cur.body")"
  for name in ref cur; do
    sleep 2
    line="$(python3 "$here/bench/hub_lists.py" "${pid_of[$name]}" "${ports[$name]}" "${tokens[$name]#Authorization: Bearer }" \
      "$at_once" "$target" "$guard_mib")"
    eval "$line"
    label="$sha"
    [ "$name" = cur ] && label=this
    echo "| \`${target%%\?*}\` | $((bytes / 1024)) KiB | $same | ${median[ref]} | ${median[cur]} | $label | $peak_above_mib MiB | $after_above_mib MiB | $answers |"
  done
done
