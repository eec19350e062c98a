#!/usr/bin/env bash
# Counts instructions with callgrind, which the machine's load does not move, against the
# kept-alive server of `bench-http --serve`, from a release tree already built:
#   scripts/count-instructions.sh gets [N]   instructions a small GET through the request manager,
#                                            through the transport alone and by libcurl: each
#                                            side's run of N+1 requests less its run of 1, over N
#                                            (N 200 unless given)
#   scripts/count-instructions.sh raw        a raw GET of 64 MiB streamed to standard output
#                                            (/dev/null), beside curl doing the same
# Each side's busiest functions (inclusive) are printed under its figures. Set
# CORLITH_COUNT_TREE to count another release tree (default build/release), CORLITH_KEEP_PROFILES
# to a folder to keep each run's callgrind profile there (for callgrind_annotate, inclusive and
# self; a side's cost a request is its "-all" profile less its "-1" one). Keep what it prints
# with: scripts/count-instructions.sh gets | tee bench/results/...
set -euo pipefail
cd "$(dirname "$0")/.."

tree=${CORLITH_COUNT_TREE:-build/release}
mode=${1:-gets}
n=${2:-200}
client=$tree/bench/client/corlith-bench-client
libcurl=$tree/bench/libcurl/corlith-bench-libcurl
scratch=$(mktemp -d)
fifo=$scratch/in
mkfifo "$fifo"
# The server lives as long as its standard input stays open.
"$tree/bench/http/bench-http" --serve <"$fifo" >"$scratch/url" &
server=$!
exec 3>"$fifo"
cleanup() {
  [ -z "${CORLITH_KEEP_PROFILES:-}" ] || cp "$scratch"/*.out "$CORLITH_KEEP_PROFILES"/ 2>/dev/null || true
  exec 3>&-
  wait "$server" || true
  rm -rf "$scratch"
}
trap cleanup EXIT
for _ in $(seq 600); do [ -s "$scratch/url" ] && break; sleep 0.1; done
url=$(head -1 "$scratch/url")
[ -n "$url" ] || { echo "count-instructions: the server printed no URL" >&2; exit 1; }
# The server made the test root if this tree had none yet.
root=$(ls "$tree"/test-pki/shared/root-*.pem | head -1)
tls12=ECDHE-ECDSA-AES256-GCM-SHA384
tls13=TLS_AES_256_GCM_SHA384

# shellcheck disable=SC2046
echo "# commit: $(git rev-parse --short=12 HEAD)$(git diff --quiet HEAD -- $(python3 scripts/check-bench-figures.py --paths) || echo +changes)"
echo "# date: $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
echo "# load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "# tree: $tree; valgrind $(valgrind --version)"

# Instructions of one run of the command (all threads), its profile kept as $scratch/$1.out.
count() {
  local name=$1
  shift
  valgrind --tool=callgrind --callgrind-out-file="$scratch/$name.out" "$@" >/dev/null 2>"$scratch/$name.err" || {
    cat "$scratch/$name.err" >&2
    exit 1
  }
  callgrind_annotate "$scratch/$name.out" 2>/dev/null | awk '/PROGRAM TOTALS/ && !done { gsub(",", "", $1); print $1; done = 1 }'
}

busiest() {
  callgrind_annotate --inclusive=yes "$scratch/$1.out" 2>/dev/null | sed -n '/^Ir/,$p' | sed -n '3,40p' | cut -c1-200 || true
}

case "$mode" in
  gets)
    body='{"ok":true}'
    sides=("request manager:timed-gets" "transport alone:timed-transport-gets" "libcurl:")
    for side in "${sides[@]}"; do
      name=${side%%:*}
      how=${side#*:}
      key=${how:-libcurl}
      if [ -n "$how" ]; then
        one=$(count "$key-1" "$client" "$how" "$url" 1 "$body")
        all=$(count "$key-all" "$client" "$how" "$url" $((n + 1)) "$body")
      else
        one=$(count "$key-1" "$libcurl" "$url" 1 "$body" "$root" "$tls12" "$tls13")
        all=$(count "$key-all" "$libcurl" "$url" $((n + 1)) "$body" "$root" "$tls12" "$tls13")
      fi
      echo "$name: $(((all - one) / n)) instructions a request ($all for $((n + 1)) requests, $one for 1)"
    done
    for side in "${sides[@]}"; do
      how=${side#*:}
      echo
      echo "== ${side%%:*}, $((n + 1)) requests, inclusive"
      busiest "${how:-libcurl}-all"
    done
    ;;
  raw)
    big=${url%/small}/big.bin
    ours=$(count ours "$client" raw "$big")
    curl=$(count curl curl --silent --show-error --fail --cacert "$root" --ciphers "$tls12" \
      --tls13-ciphers "$tls13" --output /dev/null "$big")
    echo "raw GET of 64 MiB to /dev/null: ours $ours instructions, curl $curl"
    awk -v a="$ours" -v b="$curl" 'BEGIN { printf "ours/curl instructions: %.2f\n", a / b }'
    for side in ours curl; do
      echo
      echo "== $side, inclusive"
      busiest "$side"
    done
    ;;
  *)
    echo "usage: scripts/count-instructions.sh gets [N] | raw" >&2
    exit 2
    ;;
esac
