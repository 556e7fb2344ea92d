#!/usr/bin/env bash
# Two builds side by side on one private cluster: the signed-in read route
# (GET /api/employees/me, employee cached) under wrk, the two servers taking
# turns with each other and with `pgbench -S`, so that the machine's noise
# falls on all three alike. The ratios are the figures.
#
#   bench/ab.sh REF [build-dir]      REF: any commit; build-dir: the current
#                                    build (default: build)
#
#   BENCH_ROUNDS    turns of the three (default 3)
#   BENCH_DURATION  length of each run (default 10s)
#   BENCH_PORT      first of the two server ports (default 18431)
#   BENCH_CONNS     connection counts (default "8 64")
#   BENCH_LOANS     1 (default): also open pawn loans (POST /api/loans) at 8
#                   connections on each build in turn, beside pgbench's
#                   TPC-B-like write transaction; 0 to skip
#   BENCH_LOAN_DURATION  length of each loan and TPC-B run (default 3s); each
#                   loan run starts on a fresh drawer, whose figures every
#                   money row checks at a cost that grows with the session
#
# REF is exported into a scratch folder under /tmp and built there (Release
# type as the current build's); its build folder is kept between runs of
# the same commit. For each run it prints requests/s, p99, the server's CPU
# per request (utime + stime from /proc/<pid>/stat) and context switches per
# request (voluntary and involuntary, summed over /proc/<pid>/task/*/status),
# then the medians and ratios.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
ref="${1:?usage: bench/ab.sh REF [build-dir]}"
build="${2:-$here/build}"
[ -x "$build/corvance" ] || { echo "no server at $build/corvance; build first" >&2; exit 1; }
duration="${BENCH_DURATION:-10s}"
loan_duration="${BENCH_LOAN_DURATION:-3s}"
rounds="${BENCH_ROUNDS:-3}"
conns="${BENCH_CONNS:-8 64}"
base_port="${BENCH_PORT:-18431}"

sha="$(git -C "$here" rev-parse --short "$ref^{commit}")"
ref_src="/tmp/corvance-ab-$sha"
ref_build="$ref_src/build"
# Runs on one machine share the folder: one builds it while the others wait,
# rather than remove it from under each other.
exec 9>"$ref_src.lock"
flock 9
if [ ! -x "$ref_build/corvance" ]; then
  rm -rf "$ref_src"
  mkdir -p "$ref_src"
  git -C "$here" archive "$sha" | tar -x -C "$ref_src"
  build_type="$(awk -F= '/^CMAKE_BUILD_TYPE:/ {print $2}' "$build/CMakeCache.txt")"
  cmake -S "$ref_src" -B "$ref_build" -G Ninja -DCMAKE_BUILD_TYPE="${build_type:-RelWithDebInfo}" >/dev/null
  cmake --build "$ref_build" -j8 --target corvance >/dev/null
fi
flock -u 9

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
. "$here/bench/common.sh"  # bench_token, pgbench_tps
bench_pair_setup corvance_ab
bench_pair_start ref "$ref_build/corvance" "$base_port"
bench_pair_start cur "$build/corvance" "$(( base_port + 1 ))"
pg_url="${urls[cur]}"
pgbench -q -i -s 10 "$pg_url" >/dev/null 2>&1

tick_us=$(( 1000000 / $(getconf CLK_TCK) ))
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
ctx_switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {n += $2} END {print n}'; }

# run <name> <connections>: "requests/s p99 cpu-us/request cs/request"
run() {
  local name="$1" c="$2" pid="${pid_of[$1]}" t0 s0 out reqs rps p99
  local threads=$(( c < 4 ? c : 4 ))
  t0="$(cpu_ticks "$pid")"
  s0="$(ctx_switches "$pid")"
  out="$(wrk -t"$threads" -c"$c" -d"$duration" --latency -H "${tokens[$name]}" \
    "http://127.0.0.1:${ports[$name]}/api/employees/me")"
  reqs="$(awk '/requests in/ {print $1}' <<<"$out")"
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  p99="$(awk '/^ +99%/ {print $2}' <<<"$out")"
  awk -v r="$rps" -v p="$p99" -v n="$reqs" -v dt="$(( $(cpu_ticks "$pid") - t0 ))" -v ds="$(( $(ctx_switches "$pid") - s0 ))" \
    -v us="$tick_us" 'BEGIN {printf "%s %s %.1f %.2f", r, p, dt * us / n, ds / n}'
}
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

echo "REF $sha ($ref_build/corvance) against the current build ($build/corvance)"
echo
echo "| round | connections | build | requests/s | p99 | CPU µs/request | context switches/request | ratio to pgbench -S |"
echo "|---|---|---|---|---|---|---|---|"
declare -A col
for round in $(seq 1 "$rounds"); do
  for c in $conns; do
    tps="$(url="$pg_url" pgbench_tps "$c" -S)"
    echo "| $round | $c | pgbench -S | $tps | | | | |"
    for name in ref cur; do
      read -r rps p99 cpu cs <<<"$(run "$name" "$c")"
      ratio="$(awk -v a="$rps" -v b="$tps" 'BEGIN {printf "%.2f", a / b}')"
      echo "| $round | $c | $name | $rps | $p99 | $cpu | $cs | $ratio |"
      col[$name.$c.rps]+="$rps "
      col[$name.$c.cpu]+="$cpu "
      col[$name.$c.cs]+="$cs "
      col[$name.$c.pg]+="$ratio "
    done
  done
done

echo
echo "Medians over the rounds (cur / ref in the last column):"
echo
echo "| connections | figure | ref | cur | cur / ref |"
echo "|---|---|---|---|---|"
for c in $conns; do
  for f in rps cpu cs pg; do
    a="$(tr ' ' '\n' <<<"${col[ref.$c.$f]}" | grep . | median)"
    b="$(tr ' ' '\n' <<<"${col[cur.$c.$f]}" | grep . | median)"
    label=$(case $f in rps) echo "requests/s";; cpu) echo "CPU µs/request";; cs) echo "context switches/request";; pg) echo "ratio to pgbench -S";; esac)
    echo "| $c | $label | $a | $b | $(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.2f", b / a}') |"
  done
done

if [ "${BENCH_LOANS:-1}" = 1 ]; then
  # What a loan needs, in each build's database; `auth`, `url`, `work` and
  # `port` are what bench_pledge_setup and pgbench_tps read.
  declare -A loan_script
  for name in ref cur; do
    auth="${tokens[$name]}"
    url="${urls[$name]}"
    bench_pledge_setup "$auth" "http://127.0.0.1:${ports[$name]}/api"
    mv "$work/loan.lua" "$work/$name-loan.lua"
    loan_script[$name]="$work/$name-loan.lua"
  done
  url="$pg_url"
  echo
  echo "Opening a pawn loan (POST /api/loans) at 8 connections for $loan_duration on a fresh drawer each run, beside pgbench's TPC-B-like transaction:"
  echo
  echo "| round | build | per second | p99 | ratio to pgbench TPC-B |"
  echo "|---|---|---|---|---|"
  for round in $(seq 1 "$rounds"); do
    tps="$(duration="$loan_duration" pgbench_tps 8)"
    echo "| $round | pgbench TPC-B | $tps | | |"
    for name in ref cur; do
      url="${urls[$name]}" bench_fresh_drawer
      out="$(wrk -t4 -c8 -d"$loan_duration" --latency -H "${tokens[$name]}" -s "${loan_script[$name]}" \
        "http://127.0.0.1:${ports[$name]}/api/loans")"
      rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
      p99="$(awk '/^ +99%/ {print $2}' <<<"$out")"
      bad="$(awk '/Non-2xx/ {print $NF}' <<<"$out")"
      [ -z "$bad" ] || { echo "$name: $bad loans refused" >&2; exit 1; }
      ratio="$(awk -v a="$rps" -v b="$tps" 'BEGIN {printf "%.2f", a / b}')"
      echo "| $round | $name | $rps | $p99 | $ratio |"
      col[$name.loan]+="$ratio "
    done
  done
  echo
  for name in ref cur; do
    echo "$name median loan ratio: $(tr ' ' '\n' <<<"${col[$name.loan]}" | grep . | median)"
  done
fi

echo
for name in ref cur; do
  echo "$name RSS at the end: $(( $(awk '/^VmRSS/ {print $2}' "/proc/${pid_of[$name]}/status") / 1024 )) MB"
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
