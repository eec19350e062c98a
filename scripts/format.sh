#!/usr/bin/env bash
# Formats every tracked C++ file with .clang-format (clang-format 14).
#   scripts/format.sh           rewrites the files in place
#   scripts/format.sh --check   changes nothing; lists the files that would change, fails if any
set -euo pipefail
cd "$(dirname "$0")/.."

tool=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$tool" ]; then
  echo "format.sh: clang-format is not installed (Debian package clang-format-14)" >&2
  exit 2
fi

mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.h' '*.c')
if [ "${1:-}" = "--check" ]; then
  echo "format.sh: checking ${#files[@]} files with $(basename "$tool") on $(nproc) cores: about a minute, longer beside other work" >&2
  # One clang-format per file, on every core.
  mapfile -t would_change < <(printf '%s\0' "${files[@]}" | xargs -0 -n 20 -P "$(nproc)" bash -c \
    'for file; do "$0" --style=file "$file" | cmp -s - "$file" || echo "$file"; done' "$tool" | sort)
  changed=${#would_change[@]}
  [ "$changed" -eq 0 ] || printf '%s\n' "${would_change[@]}"
  echo "$changed of ${#files[@]} files would change" >&2
  [ "$changed" -eq 0 ]
else
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 "$tool" --style=file -i
fi
