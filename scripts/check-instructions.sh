#!/usr/bin/env bash
# Counts the instructions of a small kept-alive GET (scripts/count-instructions.sh gets, in the
# release tree, built here with the few programs it needs), prints the figures every run, and
# fails when the request manager's passes its ceiling: a little over its figure when the
# ceiling was set, so that a change that makes every request dearer fails where it lands.
# Callgrind counts do not move with the machine's load, so the ceiling holds on a busy one.
#   CORLITH_INSTRUCTION_CEILING   another ceiling, in instructions a request
#   scripts/check-instructions.sh --build   only builds what it counts (scripts/test.sh does so
#                                           beside other work)
set -euo pipefail
cd "$(dirname "$0")/.."

# With jemalloc linked (one arena; tcmalloc's page map made every process 3.7 MiB larger as it
# started), OpenSSL's frees of nothing returning at once and the time-outs sharing one system
# timer, a waiting caller's thread reading its own answer and the I/O thread's watch for an
# answer the caller might not read kept on a descriptor of its own, a response head's read that
# stops at the head's end and the bundle's layout seen in its information list's status, the
# request manager counts 101,476 a request in a run of 200 at 1795967; runs of 50 on a loaded
# machine lay about 300 apart, and runs of 100 earlier up to 1,000: the ceiling leaves room for
# that. Lower it as the figure comes down.
ceiling=${CORLITH_INSTRUCTION_CEILING:-103000}
CORLITH_BUILD_TARGETS="corlith-bench-client corlith-bench-libcurl bench-http" bash scripts/build.sh release
[ "${1:-}" != --build ] || exit 0
output=$(bash scripts/count-instructions.sh gets 50)
echo "$output" | sed -n '1,/^libcurl:/p'
figure=$(echo "$output" | awk '/^request manager:/ { print $3; exit }')
if ! [[ "$figure" =~ ^[0-9]+$ ]]; then
  echo "check-instructions: no figure for the request manager in what count-instructions printed:" >&2
  echo "$output" >&2
  exit 1
fi
if [ "$figure" -gt "$ceiling" ]; then
  echo "check-instructions: a small kept-alive GET costs the request manager $figure instructions, above its" \
    "ceiling of $ceiling: see what a request spends below, and the README's instruction row" >&2
  echo "$output" | sed -n '/^== request manager/,/^== transport alone/p' >&2
  exit 1
fi
echo "check-instructions: $figure instructions a request, within the ceiling of $ceiling"
