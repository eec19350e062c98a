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

# The request manager counted 132,112 and 132,265 a request in two runs of 50 at 1279665 (the
# transport alone about 89,200, libcurl about 78,000), at a load of 3 to 9: the ceiling leaves
# room for the spread runs of 50 show (about 1.5 %) and for the scheduling of a loaded machine,
# and stays below what the settings read again at every request (7,500) or a request's record
# copied at each step again (9,000) cost. Lower it as the figure comes down towards the goal of
# 110,000.
ceiling=${CORLITH_INSTRUCTION_CEILING:-136500}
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
