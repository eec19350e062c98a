#!/usr/bin/env bash
# Installs what is missing, builds, and runs every check: first the quick ones (the format, the
# README's speed figures against the kept benchmark outputs, and the layering, which needs only
# a configured tree), then every suite under AddressSanitizer,
# UndefinedBehaviorSanitizer (build/asan, every warning an error), then
# under ThreadSanitizer (build/tsan, built while the first suites run), a minute of fuzzing
# the 7z reader, and the instructions of a small request against their ceiling. CI runs exactly
# this. Each stage prints how long it took and the load average, and the run ends with the
# list of them.
#   CORLITH_WERROR=OFF  lets warnings of a newer compiler pass in the ASan/UBSan build
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stages.sh

echo "test.sh: the checks, two sanitizer trees built and every suite run in each, and a minute of fuzzing:"
echo "  about 73 min from a fresh clone on 2 quiet cores with an empty compiler cache (an estimate), far less with a filled one"

stage "install dependencies" bash scripts/install-deps.sh
stage "format check" bash scripts/format.sh --check
stage "benchmark figures check" python3 scripts/check-bench-figures.py
CORLITH_WERROR=${CORLITH_WERROR:-ON} CORLITH_CONFIGURE_ONLY=1 stage "layering check" bash scripts/build.sh asan
CORLITH_WERROR=${CORLITH_WERROR:-ON} stage "build asan" bash scripts/build.sh asan
# Every test binary carries the sanitizers' settings (tests/support/SanitizerDefaults.cpp).
# Leak checking stays off there; the README says why.
# The ThreadSanitizer tree builds while the ASan/UBSan suites run: those spend much of their
# time waiting on their servers, peers and timers, and the build, at the lowest priority,
# takes only the cores they leave idle. Its output follows theirs.
# It is not held to warnings as errors: GCC warns there about atomic fences in Boost.Asio's
# headers, which the sanitizer cannot instrument, not about our code.
stage_start "build tsan" bash scripts/tsan.sh --build
stage "suites asan" bash -c 'cd build/asan && ctest --output-on-failure --timeout 600 -j"$(nproc)"'
stage_finish "build tsan"
# The fuzzer's clang tree and the release programs the instruction count runs build beside the
# ThreadSanitizer suites in the same way, which wait on their peers as the first suites do.
stage_start "build fuzzer and counted programs" bash -c 'bash scripts/fuzz.sh --build && bash scripts/check-instructions.sh --build'
stage "suites tsan" bash -c 'cd build/tsan && ctest --output-on-failure --timeout 600 -j"$(nproc)"'
stage_finish "build fuzzer and counted programs"
# The 7z reader reads what the network delivered.
stage "fuzz" bash scripts/fuzz.sh 60
# Instruction counts do not move with the machine's load: a change that makes every request
# dearer fails here, where it lands.
stage "instruction count" bash scripts/check-instructions.sh
stage "installation price" bash scripts/check-installation-price.sh
stage_summary
