#!/usr/bin/env bash
# Two builds side by side: what kept-alive devices see while K clerk
# requests wait on a lock another session holds on `customers`
# (bench/stalls.py), for each K and each build in turn.
#
#   bench/stalls.sh REF [build-dir]
#
#   STALL_KS       clerk requests at once (default "1 8 64")
#   STALL_DEVICES  kept-alive polling devices (default "36 200")
#   STALL_HOLD     seconds the lock is held (default 4)
#   BENCH_PORT     first of the two server ports (default 18431)
#
# REF is built as bench/ab.sh builds it (and shares its build folder).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
ref="${1:?usage: bench/stalls.sh REF [build-dir]}"
build="${2:-$here/build}"
ks="${STALL_KS:-1 8 64}"
device_counts="${STALL_DEVICES:-36 200}"
hold="${STALL_HOLD:-4}"
base_port="${BENCH_PORT:-18431}"
sha="$(git -C "$here" rev-parse --short "$ref^{commit}")"
ref_build="/tmp/corvance-ab-$sha/build"
[ -x "$ref_build/corvance" ] || { echo "build $sha first (bench/ab.sh $sha does)" >&2; exit 1; }

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
. "$here/bench/common.sh"
bench_pair_setup corvance_stall
bench_pair_start ref "$ref_build/corvance" "$base_port"
bench_pair_start cur "$build/corvance" "$(( base_port + 1 ))"

echo "REF $sha against the current build; the lock held ${hold} s"
for devices in $device_counts; do
  for k in $ks; do
    for name in ref cur; do
      echo "$name: $(python3 "$here/bench/stalls.py" "${ports[$name]}" "${tokens[$name]#Authorization: Bearer }" "${urls[$name]}" "$k" "$devices" "$hold")"
    done
  done
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
