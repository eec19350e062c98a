# Sourced by the test and CI scripts: runs named stages and prints how long each took, with
# the machine's load average (1, 5 and 15 minutes, from /proc/loadavg) when it ended, since
# the same stage takes much longer beside other builds.
#   stage "<name>" <command...>   runs the command and prints its time; a failure stops the script
#   stage_start "<name>" <command...>
#                                 starts the command in the background at the lowest priority,
#                                 its output kept aside, so it takes only the cores the stages
#                                 in the foreground leave idle
#   stage_finish "<name>"         waits for that command, prints its output and its time; its
#                                 failure stops the script
#   stage_summary                 the outermost script prints every stage's time, its own and
#                                 those of the scripts it called
if [ -z "${CORLITH_STAGE_LOG:-}" ]; then
  CORLITH_STAGE_LOG=$(mktemp)
  export CORLITH_STAGE_LOG
  corlith_stage_owner=$$
fi
stage() {
  local name=$1 start=$SECONDS
  shift
  echo "== $name (load $(cut -d' ' -f1-3 /proc/loadavg))"
  "$@"
  local took=$((SECONDS - start))
  printf '== %s: %d min %02d s, load %s\n' "$name" $((took / 60)) $((took % 60)) "$(cut -d' ' -f1-3 /proc/loadavg)" |
    tee -a "$CORLITH_STAGE_LOG"
}
declare -A corlith_stage_pid corlith_stage_start corlith_stage_output
stage_start() {
  local name=$1
  shift
  corlith_stage_output[$name]=$(mktemp)
  corlith_stage_start[$name]=$SECONDS
  echo "== $name, in the background (load $(cut -d' ' -f1-3 /proc/loadavg))"
  # A session of its own, so a script that stops early ends the command with all it started.
  setsid nice -n 19 "$@" >"${corlith_stage_output[$name]}" 2>&1 &
  corlith_stage_pid[$name]=$!
  trap corlith_stop_background EXIT
}
corlith_stop_background() {
  local name
  for name in "${!corlith_stage_pid[@]}"; do
    kill -- "-${corlith_stage_pid[$name]}" 2>/dev/null || true
  done
}
stage_finish() {
  local name=$1 status=0
  wait "${corlith_stage_pid[$name]}" || status=$?
  unset "corlith_stage_pid[$name]"
  echo "== $name (its output)"
  cat "${corlith_stage_output[$name]}"
  rm -f "${corlith_stage_output[$name]}"
  local took=$((SECONDS - corlith_stage_start[$name]))
  printf '== %s: %d min %02d s in the background, load %s\n' "$name" $((took / 60)) $((took % 60)) \
    "$(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$CORLITH_STAGE_LOG"
  if [ "$status" -ne 0 ]; then
    echo "== $name failed (status $status)"
    return "$status"
  fi
}
stage_summary() {
  if [ "${corlith_stage_owner:-}" = "$$" ]; then
    echo "== stage times on $(nproc) cores, $((SECONDS / 60)) min $((SECONDS % 60)) s in all"
    cat "$CORLITH_STAGE_LOG"
    rm -f "$CORLITH_STAGE_LOG"
  fi
}
