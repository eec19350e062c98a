#!/usr/bin/env bash
# Installs what is missing, builds, and runs every check: every suite under AddressSanitizer
# and UndefinedBehaviorSanitizer (build/asan, every warning an error), then under
# ThreadSanitizer (build/tsan), the format check and a minute of fuzzing the 7z reader. CI runs
# exactly this. Each stage prints how long it took, and the run ends with the list of them.
#   CORLITH_WERROR=OFF  lets warnings of a newer compiler pass in the ASan/UBSan build
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stages.sh

stage "install dependencies" bash scripts/install-deps.sh
CORLITH_WERROR=${CORLITH_WERROR:-ON} stage "build asan" bash scripts/build.sh asan
# Leak checking stays off: tasks still in flight when a test process exits show up as leaks
# of the task library; run it locally to see them.
stage "suites asan" bash -c 'cd build/asan && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure --timeout 600 -j"$(nproc)"'
# The ThreadSanitizer build is not held to warnings as errors: GCC warns there about atomic
# fences in Boost.Asio's headers, which the sanitizer cannot instrument, not about our code.
bash scripts/tsan.sh
stage "format check" bash scripts/format.sh --check
# The 7z reader reads what the network delivered.
stage "fuzz" bash scripts/fuzz.sh 60
stage_summary
