#!/usr/bin/env bash
# Builds the tree under ThreadSanitizer (build/tsan) and runs every suite under it. A race,
# a lock-order inversion or a misused mutex that the sanitizer reports in our code fails the
# run; what it may pass over inside the uninstrumented GLib/GTK stack is in scripts/tsan.supp.
#   scripts/tsan.sh [--build|--suites]   only the build, or only the suites of a built tree
set -euo pipefail
cd "$(dirname "$0")/.."
part=${1:-}

source scripts/stages.sh

# Not held to CORLITH_WERROR, which CI sets for the ASan/UBSan build: GCC warns about code the
# sanitizer cannot instrument (atomic fences in Boost.Asio's headers), not about ours.
if [ "$part" != --suites ]; then
  CORLITH_WERROR=OFF stage "build tsan" bash scripts/build.sh tsan
fi
if [ "$part" != --build ]; then
  stage "suites tsan" bash -c 'cd build/tsan && ctest --output-on-failure --timeout 600 -j"$(nproc)"'
fi
stage_summary
