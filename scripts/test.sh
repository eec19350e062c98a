#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the debug tree, then the same
# suites under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh debug
(cd build/debug && ctest --output-on-failure --timeout 600 -j"$(nproc)")
bash scripts/tsan.sh
