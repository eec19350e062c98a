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
  echo "format.sh: checking ${#files[@]} files with $(basename "$tool") on $(nproc) cores" >&2
  # A hundred files to a clang-format, on every core: started once a file, its start took 15
  # times what checking the file does. A file that would change is named in its warnings.
  warnings=$(mktemp)
  trap 'rm -f "$warnings"' EXIT
  if ! printf '%s\0' "${files[@]}" | xargs -0 -n 100 -P "$(nproc)" "$tool" --style=file --dry-run 2> "$warnings"; then
    cat "$warnings" >&2
    echo "format.sh: clang-format failed" >&2
    exit 2
  fi
  mapfile -t would_change < <(sed -n 's/^\(.*\):[0-9]*:[0-9]*: warning: code should be clang-formatted \[-Wclang-format-violations\]$/\1/p' "$warnings" | sort -u)
  changed=${#would_change[@]}
  [ "$changed" -eq 0 ] || printf '%s\n' "${would_change[@]}"
  echo "$changed of ${#files[@]} files would change" >&2
  [ "$changed" -eq 0 ]
else
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 "$tool" --style=file -i
fi
