# Helpers of the shell tests, sourced after `set -uo pipefail`: a failure counter, whether a
# process runs, and a bounded wait.

failures=0

fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# Whether a process still runs (an ended child is a zombie until waited for).
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# Polls the command "$@" every 0.1 s for up to two minutes: every wait here is for something
# that must come, so the limit only ends a hang.
await() {
  local tenths=1200
  until "$@"; do
    tenths=$((tenths - 1))
    [ "$tenths" -gt 0 ] || return 1
    sleep 0.1
  done
}
