#!/usr/bin/env bash
# Builds a release tree and runs every benchmark, printing their figures. Ends with a failure
# when a benchmark failed or when /dev/null is no longer the character device every program
# writes to (a benchmark that handed a device to a download path could replace it).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh release
failed=()
for b in build/release/bench/*/bench-*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b") (load $(cut -d' ' -f1-3 /proc/loadavg))"
  "$b" || failed+=("$(basename "$b")")
  if [ ! -c /dev/null ]; then
    echo "bench.sh: /dev/null is no longer a character device after $(basename "$b")" >&2
    exit 1
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "bench.sh: failed: ${failed[*]}" >&2
  exit 1
fi
