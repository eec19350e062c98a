#!/usr/bin/env bash
# Builds a release tree and runs every benchmark, printing their figures, or runs one:
#   scripts/bench.sh                     every build/release/bench/*/bench-*
#   scripts/bench.sh bench-http [args]   that one, with those arguments
# Each program's whole output (standard output and error) is kept in
# bench/results/<UTC time>-<commit>-<program>.txt, under a header with the date, the commit
# (with "+changes" when the tree differs from it), the arguments, the machine and the load
# average at its start: the README's speed table quotes only figures these files show
# (scripts/check-bench-figures.py), and judges only rows of a quiet machine. Before each
# program it waits, up to CORLITH_BENCH_QUIET_WAIT seconds (600 by default; 0 waits not at all),
# for a quiet machine: the load over one minute and over five both at most half the cores (the
# five-minute average falls from a full machine to half in about four minutes). Ends with a
# failure when a benchmark failed or when
# /dev/null is no longer the character device every program writes to (a benchmark that
# handed a device to a download path could replace it).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh release
mkdir -p bench/results
commit=$(git rev-parse --short=12 HEAD)
git diff --quiet HEAD -- corlith-client-framework platform bench app products || commit="$commit+changes"

programs=()
if [ $# -gt 0 ]; then
  programs=("build/release/bench/${1#bench-}/$1")
  shift
else
  for b in build/release/bench/*/bench-*; do [ -x "$b" ] && programs+=("$b"); done
fi
quiet_wait=${CORLITH_BENCH_QUIET_WAIT:-600}
case "$quiet_wait" in "" | *[!0-9]*)
  echo "bench.sh: CORLITH_BENCH_QUIET_WAIT='$quiet_wait' is not a number of seconds (0 waits not at all)" >&2
  exit 2
  ;;
esac
# Whether the one- and five-minute loads are both at most half the cores.
quiet() {
  awk -v cores="$(nproc)" '{ exit !($1 <= cores / 2 && $2 <= cores / 2) }' /proc/loadavg
}
await_quiet() {
  local waited=0
  until quiet || [ "$waited" -ge "$quiet_wait" ]; do
    [ $((waited % 60)) != 0 ] || echo "bench.sh: waiting for a quiet machine (load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores)"
    sleep 5
    waited=$((waited + 5))
  done
  quiet || echo "bench.sh: the machine is still busy after ${quiet_wait} s: the rows will say so and go unjudged"
}

failed=()
for b in "${programs[@]}"; do
  name=$(basename "$b")
  await_quiet
  kept="bench/results/$(date -u +%Y-%m-%dT%H%M%SZ)-$commit-$name.txt"
  {
    echo "# $name $*"
    echo "# date: $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
    echo "# commit: $commit"
    echo "# machine: $(nproc) cores, $(uname -sr)"
    echo "# load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
  } >"$kept"
  echo "== $name (load $(cut -d' ' -f1-3 /proc/loadavg)), kept in $kept"
  status=0
  "$b" "$@" 2>&1 | tee -a "$kept" || status=$?
  echo "# load at end: $(cut -d' ' -f1-3 /proc/loadavg); exit status $status" >>"$kept"
  [ "$status" -eq 0 ] || failed+=("$name")
  if [ ! -c /dev/null ]; then
    echo "bench.sh: /dev/null is no longer a character device after $name" >&2
    exit 1
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "bench.sh: failed: ${failed[*]}" >&2
  exit 1
fi
