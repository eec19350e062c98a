#!/usr/bin/env bash
# Builds a release tree and runs every benchmark, printing their figures.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh release
for b in build/release/bench/*/bench-*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
