#!/usr/bin/env bash
# scripts/test.sh signalled by its pid alone (not a terminal's Ctrl-C to its whole group) while
# a stage works: it ends, says which stage it stopped (and which ran in the background), exits
# 128 + the signal's number, starts no later stage, and leaves nothing it started running.
# Every stage's command is a stand-in (CORLITH_STAGE_STANDIN) that goes at once, except the one
# signalled and the one in the background beside it: those start children and
# grandchildren, one of which ignores SIGTERM (so only the SIGKILL that follows the grace stops
# it), and the background one runs a nested script of stages, as scripts/tsan.sh does.
#   tests/scripts/stages_signal_test.sh
set -uo pipefail
# Run from inside scripts/test.sh (ctest in its suites), the test.sh here is a script of its own:
# its stand-in stages stay out of the outer run's list of stage times.
unset CORLITH_STAGE_LOG
script=$(realpath "$(dirname "$0")/../../scripts/test.sh")
stages=$(realpath "$(dirname "$0")/../../scripts/stages.sh")
tmp=$(mktemp -d "${TMPDIR:-/tmp}/stages-signal-test.XXXXXX")
failures=0
test_sh=""
cleanup() {
  [ -z "$test_sh" ] || kill -KILL -- "-$test_sh" 2>/dev/null
  [ ! -f "$tmp/pids" ] || xargs -r kill -KILL < "$tmp/pids" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

cat > "$tmp/standin" <<'EOF'
#!/usr/bin/env bash
# A stage's stand-in: $1 is the stage's name.
echo "$1" >> "$FAKE_DIR/started"
case "|$FAKE_BLOCK|" in *"|$1|"*) ;; *) exit 0 ;; esac
echo $$ >> "$FAKE_DIR/pids"
if [ "$1" = "build tsan" ]; then
  # A nested script of stages, its one stage at work.
  export CORLITH_STAGE_STANDIN=""
  # shellcheck disable=SC1090
  source "$FAKE_STAGES"
  stage "inner build" bash -c 'sleep 1000 & echo $! >> "$FAKE_DIR/pids"; echo $$ >> "$FAKE_DIR/pids"
    echo "build tsan" >> "$FAKE_DIR/working"; wait'
  exit 0
fi
sleep 1000 &
echo $! >> "$FAKE_DIR/pids"
# A grandchild that ignores SIGTERM, as a compiler busy in a system call might not end on it.
bash -c 'trap "" TERM; sleep 1000 & echo $! >> "$FAKE_DIR/pids"; wait' &
echo $! >> "$FAKE_DIR/pids"
echo "$1" >> "$FAKE_DIR/working"
wait
EOF
chmod +x "$tmp/standin"

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Runs test.sh until stage $2 works (with $3 working in the background, if given), sends it
# SIG$1, and checks how it ended.
check() {
  local signal=$1 name=$2 background=${3:-} number rc
  number=$(kill -l "$signal")
  rm -f "$tmp/started" "$tmp/working" "$tmp/pids"
  # A group of its own, and SIGINT not ignored as it is in a script's plain background command:
  # nor as this test got it, when it was started as one (a shell cannot trap what was ignored
  # as it started).
  set -m
  FAKE_DIR=$tmp FAKE_STAGES=$stages FAKE_BLOCK="$name|$background" CORLITH_STAGE_STANDIN=$tmp/standin \
    CORLITH_STAGE_GRACE=4 env --default-signal=INT bash "$script" > "$tmp/out" 2>&1 &
  test_sh=$!
  set +m
  # Both at work before the signal: on a loaded machine the background stage may still be
  # starting its own when the one in front already works.
  working() { grep -qxF "$1" "$tmp/working" 2>/dev/null; }
  for _ in $(seq 1200); do
    working "$name" && { [ -z "$background" ] || working "$background"; } && break
    kill -0 "$test_sh" 2>/dev/null || break
    sleep 0.1
  done
  local stage
  for stage in "$name" "$background"; do
    [ -z "$stage" ] || working "$stage" && continue
    fail "$stage: the stage never started its work"
    cat "$tmp/out"
    return
  done
  sleep 0.3
  kill -"$signal" "$test_sh"
  # The grace before SIGKILL is 4 s here; the bound is far beyond it, for a loaded machine.
  for _ in $(seq 900); do
    kill -0 "$test_sh" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$test_sh" 2>/dev/null; then
    fail "SIG$signal at '$name': test.sh still runs 90 s later"
    kill -KILL -- "-$test_sh"
  fi
  wait "$test_sh"
  rc=$?
  test_sh=""
  [ "$rc" -eq $((128 + number)) ] || fail "SIG$signal at '$name': exit status $rc, not $((128 + number))"
  grep -qF "stopped stage '$name'" "$tmp/out" || fail "SIG$signal at '$name': no line says the stage was stopped"
  grep -qF "by SIG$signal" "$tmp/out" || fail "SIG$signal at '$name': no line names the signal"
  if [ -n "$background" ]; then
    grep -qF "'$background' in the background" "$tmp/out" ||
      fail "SIG$signal at '$name': no line names '$background' in the background"
  fi
  local last
  last=$(tail -1 "$tmp/started")
  [ "$last" = "$name" ] || [ "$last" = "$background" ] || fail "SIG$signal at '$name': a later stage started: $last"
  # What was stopped is reaped by now, but give an orphan's new parent its moment.
  local left=()
  for _ in $(seq 50); do
    left=()
    while read -r pid; do
      if [ -e "/proc/$pid" ] && ! grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null; then left+=("$pid"); fi
    done < "$tmp/pids"
    [ ${#left[@]} -gt 0 ] || break
    sleep 0.1
  done
  if [ ${#left[@]} -gt 0 ]; then
    fail "SIG$signal at '$name': left running: $(ps -o pid=,args= -p "$(IFS=,; echo "${left[*]}")")"
  fi
  [ "$failures" -eq 0 ] || cat "$tmp/out"
}

check INT "format check" "build tsan"
check TERM "build asan" "build tsan"
check HUP "suites asan" "build tsan"
check TERM "suites tsan" "build fuzzer and release programs"
check INT "instruction count" "fuzz"
check HUP "installation price"
if [ "$failures" -gt 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "test.sh stopped at every stage, nothing left running"
