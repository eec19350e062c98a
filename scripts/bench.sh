#!/usr/bin/env bash
# Builds a release tree and runs every benchmark, printing their figures, or runs one:
#   scripts/bench.sh                     every build/release/bench/*/bench-*
#   scripts/bench.sh bench-http [args]   that one, with those arguments
# Each program's whole output (standard output and error) is kept in
# bench/results/<UTC time>-<commit>-<program>.txt, under a header with the date, the commit
# (with "+changes" when the product code, the build files or the benchmarks differ from it), the
# arguments, the machine and the load average at its start, and with what the machine's other
# processes spent of its processors while it ran and the load at its end below it: the README's
# speed table quotes only figures these files show (scripts/check-bench-figures.py), and judges only rows
# of an idle machine. Before each program it waits, up to CORLITH_BENCH_QUIET_WAIT seconds (600
# by default; 0 waits not at all), for an idle machine: the load over one minute and over five
# both below 1, or all processes together spending at most a quarter of one processor over 5 s
# (the five-minute average falls from a full machine to below 1 only in about ten minutes).
# Ends with a failure when a benchmark failed or when
# /dev/null is no longer the character device every program writes to (a benchmark that
# handed a device to a download path could replace it).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh release
mkdir -p bench/results
commit=$(git rev-parse --short=12 HEAD)
# The paths whose changes make a figure another code's: one list, the figures check's.
# shellcheck disable=SC2046
git diff --quiet HEAD -- $(python3 scripts/check-bench-figures.py --paths) || commit="$commit+changes"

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
ticks_per_second=$(getconf CLK_TCK)
# The processor time, in ticks, every process of the machine has spent since it started: the
# first line of /proc/stat less idle, iowait and the time the host gave other machines (a
# guest's time is inside user and nice already).
machine_ticks() {
  awk '$1 == "cpu" { print $2 + $3 + $4 + $7 + $8; exit }' /proc/stat
}
# Whether the machine is idle: the one- and five-minute loads both below 1, or, measured over
# the next 5 s, all its processes together spending at most a quarter of one processor (the
# loads lag: the five-minute one takes about ten minutes to fall below 1 after a build, while
# what a row is judged on is what the others spend while it runs).
quiet() {
  awk '{ exit !($1 < 1 && $2 < 1) }' /proc/loadavg && return 0
  local before after
  before=$(machine_ticks)
  sleep 5
  after=$(machine_ticks)
  [ $(((after - before) * 4)) -le $((5 * ticks_per_second)) ]
}
await_quiet() {
  local waited=0
  until quiet || [ "$waited" -ge "$quiet_wait" ]; do
    [ $((waited % 60)) != 0 ] || echo "bench.sh: waiting for an idle machine (load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores)"
    sleep 5
    waited=$((waited + 10))
  done
  quiet || echo "bench.sh: the machine is still busy after ${quiet_wait} s: its outputs will say so, and a row judged on them fails the figures check"
}

# The processor time, in ticks, of this shell's ended children and their waited-for children,
# from what `times` (run in this shell, not in a subshell, whose children are its own) wrote to
# $1: the shell's own user and system time, then its children's.
children_ticks() {
  awk -v hz="$ticks_per_second" 'NR == 2 {
    total = 0
    for (i = 1; i <= 2; i++) {
      split($i, part, "m"); sub("s", "", part[2])
      total += part[1] * 60 + part[2]
    }
    printf "%d\n", total * hz + 0.5
  }' "$1"
}
times_file=$(mktemp)
trap 'rm -f "$times_file"' EXIT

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
  times >"$times_file"
  machine_before=$(machine_ticks) ours_before=$(children_ticks "$times_file") started=$(date +%s.%N)
  "$b" "$@" 2>&1 | tee -a "$kept" || status=$?
  times >"$times_file"
  machine_after=$(machine_ticks) ours_after=$(children_ticks "$times_file") ended=$(date +%s.%N)
  # The benchmark's own processes are this shell's children (the pipeline's) and what they
  # waited for: what the machine spent beyond them is the other processes'.
  awk -v machine=$((machine_after - machine_before)) -v ours=$((ours_after - ours_before)) \
    -v hz="$ticks_per_second" -v from="$started" -v to="$ended" 'BEGIN {
      others = (machine - ours) / hz
      if (others < 0) others = 0
      printf "# others'"'"' processor time: %.2f s in %.2f s, ours %.2f s\n", others, to - from, ours / hz
    }' >>"$kept"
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
