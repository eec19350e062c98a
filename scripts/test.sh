#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: every suite under AddressSanitizer
# and UndefinedBehaviorSanitizer (build/asan), then under ThreadSanitizer (build/tsan).
# Each stage prints how long it took. CORLITH_WERROR=ON makes every warning of the first
# build an error (CI sets it).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stages.sh

stage "install dependencies" bash scripts/install-deps.sh
stage "build asan" bash scripts/build.sh asan
# Leak checking stays off: tasks still in flight when a test process exits show up as leaks
# of the task library; run it locally to see them.
stage "suites asan" bash -c 'cd build/asan && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure --timeout 600 -j"$(nproc)"'
bash scripts/tsan.sh
stage_summary
