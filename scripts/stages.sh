# Sourced by the test and CI scripts: runs named stages and prints how long each took, with
# the machine's load average (1, 5 and 15 minutes, from /proc/loadavg) when it ended, since
# the same stage takes much longer beside other builds.
#   stage "<name>" <command...>   runs the command and prints its time; a failure stops the script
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
stage_summary() {
  if [ "${corlith_stage_owner:-}" = "$$" ]; then
    echo "== stage times on $(nproc) cores, $((SECONDS / 60)) min $((SECONDS % 60)) s in all"
    cat "$CORLITH_STAGE_LOG"
    rm -f "$CORLITH_STAGE_LOG"
  fi
}
