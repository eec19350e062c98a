#!/usr/bin/env bash
# Configures and builds one build folder.
#   scripts/build.sh [debug|release|tsan] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-debug}
shift || true
case "$kind" in
  debug)   args=(-DCMAKE_BUILD_TYPE=Debug) ;;
  release) args=(-DCMAKE_BUILD_TYPE=Release) ;;
  tsan)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORLITH_SANITIZE=thread -DCORLITH_BUILD_BENCH=OFF) ;;
  *) echo "build.sh: unknown build kind '$kind'" >&2; exit 2 ;;
esac

dir=build/$kind
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${args[@]}" "$@"
fi
# The build files, and the layering table CMake writes with them, follow the CMake files;
# the layering is checked before anything compiles.
cmake --build "$dir" --target build.ninja
python3 scripts/check-layering.py "$dir"
cmake --build "$dir" -j"$(nproc)"
