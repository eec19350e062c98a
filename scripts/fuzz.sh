#!/usr/bin/env bash
# Builds the 7z reader's fuzzer with clang, AddressSanitizer and UndefinedBehaviorSanitizer,
# makes a seed corpus of small archives with 7zz (every method and filter the reader decodes,
# packed and plain headers, links, empty files and folders), and fuzzes for a bounded time.
# A crash leaves its input in build/fuzz/ and fails the script.
#   scripts/fuzz.sh [seconds]     (60 by default)
#   scripts/fuzz.sh --build       only builds the fuzzer (scripts/test.sh does so beside other work)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
bash scripts/install-deps.sh

dir=build/fuzz
# Compiler results are cached by their paths below this folder (see build.sh).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
if [ ! -f "$dir/build.ninja" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCORLITH_BUILD_TESTS=OFF -DCORLITH_BUILD_BENCH=OFF -DCORLITH_BUILD_FUZZERS=ON \
    -DCORLITH_SANITIZE=address,undefined \
    -DCMAKE_C_FLAGS=-fno-sanitize-recover=all -DCMAKE_CXX_FLAGS=-fno-sanitize-recover=all
fi
cmake --build "$dir" -j"$(nproc)" --target sevenzip-reader-fuzzer
[ "$seconds" != --build ] || exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
src=$work/src
mkdir -p "$src/app/Contents/MacOS" "$src/app/Contents/Resources/empty folder" "$work/seeds" "$work/corpus"
head -c 3000 /bin/ls > "$src/app/Contents/MacOS/x86"
head -c 3000 /usr/aarch64-linux-gnu/lib/ld-linux-aarch64.so.1 > "$src/app/Contents/MacOS/aarch64"
printf 'line of text %s\n' $(seq 1 40) > "$src/app/Contents/Resources/strings.txt"
: > "$src/app/Contents/Resources/empty"
ln -s MacOS/x86 "$src/app/Contents/link"

n=0
for switches in "-m0=Copy -mf=off" "-m0=LZMA -mf=off" "-m0=LZMA2 -mf=off" "-ms=off" "-mx=9" \
  "-mf=BCJ" "-mf=BCJ2" "-mf=ARM" "-mf=ARMT" "-mf=ARM64" "-mf=PPC" "-mf=SPARC" "-mf=IA64" "-mf=RISCV" \
  "-mf=Delta:4" "-m0=Copy -mf=BCJ" "-m0=Copy -mf=RISCV" "-m0=PPMd" "-pSecret" \
  "-mhc=off" "-mhc=off -ms=off -m0=Copy -mf=off" "-mhc=off -mf=BCJ2" "-mhc=off -m0=Copy -mf=RISCV" \
  "-mhc=off -mf=ARM64 -m1=LZMA2 -m2=Delta:2"; do
  n=$((n + 1))
  # shellcheck disable=SC2086
  7zz a -t7z -snl -bd -bso0 "$work/seeds/$n.7z" "$src/app" $switches
done

"$dir/fuzz/sevenzip-reader-fuzzer" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 \
  -malloc_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/" "$work/corpus" "$work/seeds"
