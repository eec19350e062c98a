#!/usr/bin/env bash
# Configures and builds one build folder.
#   scripts/build.sh [debug|release|tsan|asan] [extra cmake arguments...]
# CORLITH_WERROR=ON in the environment makes every warning an error (CI sets it).
# CORLITH_BUILD_TARGETS (space-separated) builds only those targets and what they need.
# CORLITH_CONFIGURE_ONLY=1 configures and checks the layering, and compiles nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-debug}
shift || true
sanitizer_flags=("-DCMAKE_C_FLAGS_RELWITHDEBINFO=-Og -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-Og -g1 -DNDEBUG")
# The sanitizer trees link some thirty programs of instrumented code, the largest in 10 s with
# the default linker and 4 s with lld. The release programs keep the default one, which their
# counted and timed figures were taken with.
if command -v ld.lld > /dev/null; then
  sanitizer_flags+=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld)
fi
# The sanitizer trees compile a target's sources eight at a time, as one file: the Asio, Beast
# and REST headers and their templates are read and instantiated once a batch rather than once a
# source (the transport's library in half the processor time). The targets that cannot be
# batched yet are in scripts/sanitizer-batches.cmake. The release programs keep one object a
# source, as their counted and timed figures were taken.
sanitizer_flags+=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8
  "-DCMAKE_PROJECT_INCLUDE=$PWD/scripts/sanitizer-batches.cmake")
case "$kind" in
  debug)   args=(-DCMAKE_BUILD_TYPE=Debug) ;;
  release) args=(-DCMAKE_BUILD_TYPE=Release) ;;
  # The sanitizer builds optimise lightly (-Og: the -O1 passes that keep code close to its
  # source, which every check and the flow-based warnings still run on) and keep line tables
  # only: the checks and their reports (function, file and line of every frame) need no more.
  # The heaviest test file compiles in half the processor time it takes at -O1.
  tsan)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "${sanitizer_flags[@]}" -DCORLITH_SANITIZE=thread -DCORLITH_BUILD_BENCH=OFF) ;;
  # Address and undefined-behaviour checks; unoptimised code would make the run slow for
  # nothing these checks need.
  asan)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "${sanitizer_flags[@]}" "-DCORLITH_SANITIZE=address,undefined" -DCORLITH_BUILD_BENCH=OFF) ;;
  *) echo "build.sh: unknown build kind '$kind'" >&2; exit 2 ;;
esac

dir=build/$kind
# Compiler results are cached by their paths below this folder, so a fresh clone in another
# folder, or another build kind's run, finds what an earlier one compiled.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
if [ -n "${CORLITH_WERROR:-}" ]; then
  args+=("-DCORLITH_WERROR=$CORLITH_WERROR")
fi
if [ ! -f "$dir/build.ninja" ] || [ -n "${CORLITH_WERROR:-}" ]; then
  cmake -S . -B "$dir" -G Ninja "${args[@]}" "$@"
fi
# The build files, and the layering table CMake writes with them, follow the CMake files;
# the layering is checked before anything compiles.
cmake --build "$dir" --target build.ninja
python3 scripts/check-layering.py "$dir"
[ -z "${CORLITH_CONFIGURE_ONLY:-}" ] || exit 0
targets=()
for target in ${CORLITH_BUILD_TARGETS:-}; do targets+=(--target "$target"); done
cmake --build "$dir" -j"$(nproc)" "${targets[@]}"
