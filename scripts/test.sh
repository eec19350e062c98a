#!/usr/bin/env bash
# Installs what is missing, builds, and runs every check: first the quick ones (the format, the
# README's speed figures against the kept benchmark outputs, and the layering, which needs only
# a configured tree), then every suite under AddressSanitizer,
# UndefinedBehaviorSanitizer (build/asan, every warning an error), then
# under ThreadSanitizer (build/tsan, built beside the first tree and its suites), a minute of
# fuzzing the 7z reader, the instructions of a small request against their ceiling, and the
# bytes and memory of a silent installation against theirs. CI runs exactly this. Each stage prints how long it took and the load average, and the run ends with the
# list of them.
#   CORLITH_WERROR=OFF  lets warnings of a newer compiler pass in the ASan/UBSan build
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stages.sh

echo "test.sh: the checks, two sanitizer trees built and every suite run in each, and a minute of fuzzing:"
echo "  from a fresh clone with an empty compiler cache on 2 cores (2026-12-18), a whole run took 48 to 51 min:"
echo "  the ASan/UBSan build 13 to 14.5 min, its suites 11 min, the ThreadSanitizer suites 12 min once its tree"
echo "  (built beside them) was ready; far less with a filled cache"

stage "install dependencies" bash scripts/install-deps.sh
# The suites run at least 4 tests at once, 2 cores or not: many spend much of their time waiting
# on the servers, installers and timers they started. Those that drive windows or start
# installers and clients run beside the rest, each with a display and a view of processes of
# its own (tests/support/isolation), the longest first (COST in tests/).
export CORLITH_TEST_JOBS=$(( $(nproc) > 4 ? $(nproc) : 4 ))
# The ThreadSanitizer tree builds at the lowest priority from here on: beside the quick checks
# and the ASan/UBSan build it takes only what they leave of a core (the checks run on one, the
# build's links and test listings leave one idle), beside the ASan/UBSan suites the time those
# spend waiting on their servers, peers and timers. Its output follows theirs.
# It is not held to warnings as errors: GCC warns there about atomic fences in Boost.Asio's
# headers, which the sanitizer cannot instrument, not about our code.
stage_start "build tsan" bash scripts/tsan.sh --build
stage "format check" bash scripts/format.sh --check
stage "benchmark figures check" python3 scripts/check-bench-figures.py
CORLITH_WERROR=${CORLITH_WERROR:-ON} CORLITH_CONFIGURE_ONLY=1 stage "layering check" bash scripts/build.sh asan
CORLITH_WERROR=${CORLITH_WERROR:-ON} stage "build asan" bash scripts/build.sh asan
# Every test binary carries the sanitizers' settings (tests/support/SanitizerDefaults.cpp).
# Leak checking stays off there; the README says why.
stage "suites asan" bash -c 'cd build/asan && ctest --output-on-failure --timeout 600 -j"$CORLITH_TEST_JOBS"'
stage_finish "build tsan"
# The fuzzer's clang tree and the release programs the instruction count and the installation
# price run build beside the ThreadSanitizer suites in the same way, which wait on their peers
# as the first suites do.
stage_start "build fuzzer and release programs" bash -c \
  'bash scripts/fuzz.sh --build && bash scripts/check-instructions.sh --build && bash scripts/check-installation-price.sh --build'
stage "suites tsan" bash -c 'cd build/tsan && ctest --output-on-failure --timeout 600 -j"$CORLITH_TEST_JOBS"'
stage_finish "build fuzzer and release programs"
# The 7z reader reads what the network delivered. The fuzzer is one process on one core; the
# instruction count beside it counts instructions, which do not move with the machine's load.
stage_start "fuzz" bash scripts/fuzz.sh 60
# Instruction counts do not move with the machine's load: a change that makes every request
# dearer fails here, where it lands.
stage "instruction count" bash scripts/check-instructions.sh
stage_finish "fuzz"
# Alone: it samples the installer's memory every 2 ms, which a busy core could make it miss.
stage "installation price" bash scripts/check-installation-price.sh
stage_summary
