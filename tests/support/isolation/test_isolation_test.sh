#!/usr/bin/env bash
# The launcher of the tests that run side by side (TestIsolation.cpp):
#   tests/support/isolation/test_isolation_test.sh <corlith-test-isolated>
# 1. Its own processes: the program sees none of the run's other processes, runs as the same
#    user, and what it leaves running ends with it; its exit status comes through.
# 2. A signal to the launcher (ctest's time-out, a Ctrl-C) reaches the program.
# 3. The launcher's parent (ctest) ended by a signal: the program hears SIGTERM too.
# 4. Its own display: a server the program can reach, gone once the program ended; two
#    launchers at once get two servers.
# 5. As root, the same for a user who is not: either a view of that user's own, as that user,
#    or the turn-taking fallback, said in one line.
set -uo pipefail
launcher=$(realpath "$1")
# shellcheck source=../test_helpers.sh
source "$(dirname "$0")/../test_helpers.sh"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/test-isolation-test.XXXXXX")
outside=""
cleanup() {
  [ -z "$outside" ] || kill "$outside" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

echo "== Its own processes"
# A process of the run the program must not see, named so that it can be looked for.
marker="corlith-isolation-$$"
bash -c "exec -a $marker-outside sleep 600" &
outside=$!
CORLITH_TEST_ISOLATION=processes "$launcher" bash -c "
  ps -eo pid=,args= > '$tmp/seen'
  id -u > '$tmp/user'
  (exec -a $marker-left sleep 600) &
  exit 3"
code=$?
[ "$code" = 3 ] || fail "own processes: exit status $code, not 3"
grep -q "$marker-outside" "$tmp/seen" && fail "own processes: the program saw a process of the run"
grep -q "^ *1 " "$tmp/seen" || fail "own processes: the program's namespace has no first process: $(cat "$tmp/seen")"
[ "$(wc -l < "$tmp/seen")" -le 5 ] || fail "own processes: the program saw more than its own: $(cat "$tmp/seen")"
[ "$(cat "$tmp/user")" = "$(id -u)" ] || fail "own processes: ran as user $(cat "$tmp/user"), not $(id -u)"
left() { pgrep -f "^$marker-left" > /dev/null; }
gone() { ! left; }
await gone || fail "own processes: what the program left running outlived it"
# Without the variable the program runs as it is, in the run's view.
CORLITH_TEST_ISOLATION= "$launcher" bash -c "ps -eo args= > '$tmp/seen'"
grep -q "$marker-outside" "$tmp/seen" || fail "no isolation asked: the program did not see the run's processes"

echo "== A signal to the launcher"
for isolation in processes display,processes ""; do
  rm -f "$tmp/ready" "$tmp/heard"
  CORLITH_TEST_ISOLATION=$isolation "$launcher" bash -c "
    trap 'echo TERM > \"$tmp/heard\"; exit 7' TERM
    touch '$tmp/ready'
    while :; do sleep 0.1; done" &
  pid=$!
  await test -e "$tmp/ready" || fail "signal ($isolation): the program did not start"
  kill -TERM "$pid"
  ended() { ! alive "$pid"; }
  await ended || { fail "signal ($isolation): the launcher did not end"; kill -KILL "$pid"; }
  wait "$pid"
  code=$?
  [ "$code" = 7 ] || fail "signal ($isolation): exit status $code, not the program's 7"
  [ "$(cat "$tmp/heard" 2>/dev/null)" = TERM ] || fail "signal ($isolation): the program did not hear SIGTERM"
done

echo "== The end of the launcher's parent"
# As when ctest itself is stopped: the program hears SIGTERM, and nothing of it runs on.
rm -f "$tmp/ready" "$tmp/heard"
cat > "$tmp/hears-term.sh" << EOF
trap 'echo TERM > "$tmp/heard"; exit 7' TERM
touch "$tmp/ready"
(exec -a $marker-child sleep 600) &
wait
EOF
CORLITH_TEST_ISOLATION=processes bash -c '"$0" bash "$1" & wait' "$launcher" "$tmp/hears-term.sh" &
parent=$!
await test -e "$tmp/ready" || fail "parent: the program did not start"
kill -KILL "$parent"
wait "$parent" 2> /dev/null
heard() { [ "$(cat "$tmp/heard" 2>/dev/null)" = TERM ]; }
await heard || fail "parent: the program did not hear SIGTERM once the launcher's parent ended"
child_gone() { ! pgrep -f "^$marker-child" > /dev/null; }
await child_gone || fail "parent: what the program started outlived it"

echo "== Its own display"
for run in 1 2; do
  CORLITH_TEST_ISOLATION=display "$launcher" bash -c "
    echo \"\$CORLITH_TEST_DISPLAY\" > '$tmp/display-$run'
    DISPLAY=\$CORLITH_TEST_DISPLAY xdpyinfo > /dev/null && touch '$tmp/reached-$run'
    sleep 1" &
  started[$run]=$!
done
for run in 1 2; do
  wait "${started[$run]}" || fail "display: launcher $run failed"
  [ -e "$tmp/reached-$run" ] || fail "display: program $run could not reach its display"
done
first=$(cat "$tmp/display-1") second=$(cat "$tmp/display-2")
[ -n "$first" ] && [ "$first" != "$second" ] || fail "display: the two programs had displays '$first' and '$second'"
for name in "$first" "$second"; do
  DISPLAY=$name xdpyinfo > /dev/null 2>&1 && fail "display: $name still answers once its program ended"
done

if [ "$(id -u)" = 0 ] && command -v setpriv > /dev/null; then
  echo "== A user who is not root"
  user=65534
  chmod 0777 "$tmp"
  # A copy the user can reach, wherever the build tree lies.
  install -m 0755 "$launcher" "$tmp/launcher"
  setpriv --reuid=$user --regid=$user --clear-groups env -u TMPDIR XDG_RUNTIME_DIR="$tmp" CORLITH_TEST_ISOLATION=processes \
    "$tmp/launcher" \
    bash -c "ps -eo pid=,args= > '$tmp/seen-by-user'; id -u > '$tmp/user-inside'" 2> "$tmp/err"
  code=$?
  [ "$code" = 0 ] || fail "other user: exit status $code: $(cat "$tmp/err")"
  [ "$(cat "$tmp/user-inside" 2>/dev/null)" = $user ] ||
    fail "other user: ran as $(cat "$tmp/user-inside" 2>/dev/null), not $user"
  if grep -q "taking turns" "$tmp/err"; then
    echo "no user namespace here for user $user: the tests take turns"
  else
    grep -q "$marker-outside" "$tmp/seen-by-user" && fail "other user: the program saw a process of the run"
  fi
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "the launcher: every check passed"
