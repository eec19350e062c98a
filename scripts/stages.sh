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
# Each command runs in a process group of its own, which the script waits for. SIGINT, SIGTERM
# or SIGHUP sent to the script's pid alone (not only a terminal's Ctrl-C to its whole group)
# stops every group it started, the stage in the foreground and those in the background: first
# with SIGTERM (ninja and a nested script of stages stop what they started in turn), after
# CORLITH_STAGE_GRACE seconds (30; half that a level down) with SIGKILL. The script then says
# which stage it stopped and exits 128 + the signal's number. A group of its own rather than a
# session: the command keeps the terminal, and SIGINT is not ignored in it as it would be in a
# plain background command, so a test that stops its programs with SIGINT still can.
#   CORLITH_STAGE_STANDIN=<program>  runs `<program> "<name>"` in place of every stage's command
#                                 (tests/scripts/stages_signal_test.sh)
if [ -z "${CORLITH_STAGE_LOG:-}" ]; then
  CORLITH_STAGE_LOG=$(mktemp)
  export CORLITH_STAGE_LOG
  corlith_stage_owner=$$
fi
corlith_stage_grace=${CORLITH_STAGE_GRACE:-30}
export CORLITH_STAGE_GRACE=$((corlith_stage_grace / 2))
corlith_stage_current=""
corlith_stage_last=""
corlith_stage_group=""
declare -A corlith_stage_pid corlith_stage_start corlith_stage_output

# Starts "$@" (or the stand-in for stage $1) in a process group of its own; its pid, the
# group's, in corlith_started.
corlith_launch() {
  local name=$1
  shift
  [ -z "${CORLITH_STAGE_STANDIN:-}" ] || set -- "$CORLITH_STAGE_STANDIN" "$name"
  set -m
  nice -n "${corlith_launch_niceness:-0}" "$@" &
  corlith_started=$!
  set +m
}
stage() {
  local name=$1 start=$SECONDS status=0
  shift
  echo "== $name (load $(cut -d' ' -f1-3 /proc/loadavg))"
  corlith_stage_current=$name
  corlith_launch "$name" "$@"
  corlith_stage_group=$corlith_started
  wait "$corlith_stage_group" || status=$?
  corlith_stage_group=""
  corlith_stage_current=""
  corlith_stage_last=$name
  [ "$status" -eq 0 ] || return "$status"
  local took=$((SECONDS - start))
  printf '== %s: %d min %02d s, load %s\n' "$name" $((took / 60)) $((took % 60)) "$(cut -d' ' -f1-3 /proc/loadavg)" |
    tee -a "$CORLITH_STAGE_LOG"
}
stage_start() {
  local name=$1
  shift
  corlith_stage_output[$name]=$(mktemp)
  corlith_stage_start[$name]=$SECONDS
  echo "== $name, in the background (load $(cut -d' ' -f1-3 /proc/loadavg))"
  corlith_launch_niceness=19 corlith_launch "$name" "$@" >"${corlith_stage_output[$name]}" 2>&1
  corlith_stage_pid[$name]=$corlith_started
}
stage_finish() {
  local name=$1 status=0
  corlith_stage_current="$name (in the background)"
  wait "${corlith_stage_pid[$name]}" || status=$?
  unset "corlith_stage_pid[$name]"
  corlith_stage_current=""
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

# Whether a process of group $1 still runs (a zombie waits only to be reaped).
corlith_group_runs() {
  ps -e -o pgid=,stat= | awk -v group="$1" '$1 == group && $2 !~ /^Z/ { found = 1 } END { exit !found }'
}
# Stops the groups of the stage in the foreground and of those in the background.
corlith_stop_groups() {
  local groups=() running=() group ticks=0
  [ -z "$corlith_stage_group" ] || groups+=("$corlith_stage_group")
  for group in "${corlith_stage_pid[@]}"; do groups+=("$group"); done
  [ ${#groups[@]} -gt 0 ] || return 0
  for group in "${groups[@]}"; do kill -TERM -- "-$group" 2>/dev/null || true; done
  while :; do
    running=()
    for group in "${groups[@]}"; do
      if corlith_group_runs "$group"; then running+=("$group"); fi
    done
    [ ${#running[@]} -gt 0 ] || break
    if [ "$ticks" -ge $((corlith_stage_grace * 10)) ]; then
      for group in "${running[@]}"; do kill -KILL -- "-$group" 2>/dev/null || true; done
      sleep 0.1
      break
    fi
    sleep 0.1
    ticks=$((ticks + 1))
  done
  for group in "${groups[@]}"; do wait "$group" 2>/dev/null || true; done
}
corlith_on_signal() {
  local signal=$1 number=$2 name background
  trap '' INT TERM HUP
  if [ -n "$corlith_stage_current" ]; then
    name="stage '$corlith_stage_current'"
  elif [ -n "$corlith_stage_last" ]; then
    name="the script after stage '$corlith_stage_last'"
  else
    name="the script before its first stage"
  fi
  background=""
  for group in "${!corlith_stage_pid[@]}"; do background+=", and '$group' in the background"; done
  echo "== SIG$signal: stopping $name$background" >&2
  corlith_stop_groups
  echo "== stopped $name$background by SIG$signal" >&2
  rm -f "${corlith_stage_output[@]}"
  [ "${corlith_stage_owner:-}" != "$$" ] || rm -f "$CORLITH_STAGE_LOG"
  trap - EXIT
  exit $((128 + number))
}
# A script that stops early, on a failure, ends its background stages with all they started.
corlith_on_exit() {
  corlith_stop_groups
  rm -f "${corlith_stage_output[@]}"
}
trap 'corlith_on_signal INT 2' INT
trap 'corlith_on_signal TERM 15' TERM
trap 'corlith_on_signal HUP 1' HUP
trap corlith_on_exit EXIT
