#!/usr/bin/env bash
# Times a fresh build of this checkout in a scratch folder: first the server
# and the tool alone (what scripts/run builds), then everything else (what
# scripts/test adds). Prints wall and CPU time and the load average around
# each step. ccache is bypassed so the figures are of real compiles.
#   bench/build.sh [build-dir]      (default: a temporary folder, removed after)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$(mktemp -d /var/tmp/corvance-buildbench.XXXXXX)}"
keep="${1:+yes}"
export CCACHE_DISABLE=1
step() {
  local name="$1"; shift
  local load0; load0="$(cut -d' ' -f1 /proc/loadavg)"
  /usr/bin/time -f "$name: wall %e s, cpu %U s user + %S s sys" "$@" >/dev/null
  echo "$name: load $load0 -> $(cut -d' ' -f1 /proc/loadavg)"
}
cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
step "server and tool" cmake --build "$dir" -j"$(nproc)" --target corvance halvek
step "everything else" cmake --build "$dir" -j"$(nproc)"
du -sh "$dir" | sed 's/^/build folder: /'
[ -n "$keep" ] || rm -rf "$dir"
