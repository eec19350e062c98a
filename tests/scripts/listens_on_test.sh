#!/usr/bin/env bash
# scripts/listens-on.sh, which run.sh and the installation price ask before they send anything
# to the local service they started: only the process that itself listens on the port counts.
# A port another program took answers a connection all the same, and a socket the process
# bound without listening (or that listens on another port) is no server.
set -uo pipefail
# shellcheck source=../../scripts/listens-on.sh
source "$(dirname "$0")/../../scripts/listens-on.sh"
# shellcheck source=../support/test_helpers.sh
source "$(dirname "$0")/../support/test_helpers.sh"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/listens-on-test.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# A process holding a socket on 127.0.0.1 ($1: listen or bind), its port written to $2.
hold() {
  python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
if sys.argv[1] == "listen":
    s.listen(1)
with open(sys.argv[2] + ".part", "w") as f:
    f.write(str(s.getsockname()[1]))
import os
os.rename(sys.argv[2] + ".part", sys.argv[2])
time.sleep(600)' "$1" "$2" &
  pids+=("$!")
}
hold listen "$tmp/server"
server=$!
hold bind "$tmp/bound"
bound=$!
await test -s "$tmp/server" && await test -s "$tmp/bound" || fail "the holders did not start"
port=$(cat "$tmp/server") bound_port=$(cat "$tmp/bound")

listens_on "$server" "$port" || fail "the listening process was not found on its port"
listens_on $$ "$port" && fail "the test's own shell counted as the server on port $port"
listens_on "$bound" "$port" && fail "another process counted as the server on port $port"
listens_on "$bound" "$bound_port" && fail "a socket bound without listening counted as a server"
listens_on "$server" "$bound_port" && fail "the server counted on a port it does not listen on"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "listens-on.sh: every check passed"
