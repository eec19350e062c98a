#!/usr/bin/env bash
# The shared display of a ctest run lives no longer than the run:
#   tests/support/display/test_display_fixture_test.sh <corlith-test-display>
# A shell stands in for ctest: it runs the fixture's start, as ctest runs VirtualDisplay.Start,
# and then waits. 1. The run ends without the fixture's stop, as an interrupted ctest does:
# the server and its watcher end. 2. The fixture's stop, the run going on: the server and its
# watcher end, and the run is untouched.
set -uo pipefail
fixture=$(realpath "$1")
tmp=$(mktemp -d "${TMPDIR:-/tmp}/display-fixture-test.XXXXXX")
# shellcheck source=../test_helpers.sh
source "$(dirname "$0")/../test_helpers.sh"
runs=()

# The watchers of run $1's display.
watchers_of() {
  local proc
  for proc in /proc/[0-9]*; do
    if tr '\0' ' ' 2>/dev/null <"$proc/cmdline" | grep -qxF -- "$fixture watch $1 $2 "; then
      echo "${proc#/proc/}"
    fi
  done
}

cleanup() {
  local pid
  for pid in "${runs[@]}"; do kill -KILL "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  for state in "$tmp"/*.txt; do [ -f "$state" ] && "$fixture" stop "$state"; done
  rm -rf "$tmp"
}
trap cleanup EXIT

started() { [ -s "$1.out" ] || ! alive "$run"; }

# Starts a stand-in run whose display's state goes to $1; sets `run` and `server`.
start_run() {
  local state=$1
  bash -c '"$0" start "$1" > "$1.out" && exec sleep 600' "$fixture" "$state" &
  run=$!
  runs+=("$run")
  server=""
  await started "$state"
  cat "$state.out"
  server=$(sed -n 2p "$state" 2>/dev/null)
  if [ -z "$server" ]; then
    fail "no display was started (Xvfb is installed by scripts/install-deps.sh)"
    return 1
  fi
  [ "$(cat "/proc/$server/comm" 2>/dev/null)" = Xvfb ] || fail "the state file names $server, not an Xvfb"
  [ -n "$(watchers_of "$run" "$server")" ] || fail "no watcher beside the display of run $run"
}

server_gone() { ! alive "$server"; }
watchers_gone() { [ -z "$(watchers_of "$run" "$server")" ]; }

echo "== The run ends without the fixture's stop"
if start_run "$tmp/interrupted.txt"; then
  kill -KILL "$run"
  wait "$run" 2>/dev/null
  await server_gone || fail "interrupted: the display server $server outlived its run"
  await watchers_gone || fail "interrupted: the watcher outlived the display"
fi

echo "== The fixture's stop, the run going on"
if start_run "$tmp/stopped.txt"; then
  "$fixture" stop "$tmp/stopped.txt" || fail "stopped: the fixture's stop failed"
  ! alive "$server" || fail "stopped: the display server $server still runs after the stop"
  await watchers_gone || fail "stopped: the watcher outlived the display"
  alive "$run" || fail "stopped: the run itself ended"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "the display fixture: every check passed"
