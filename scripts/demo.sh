#!/usr/bin/env bash
# Installs what is missing, builds, and runs the framework demo: it logs from several
# threads, runs tasks and timers, and writes its log through the file logger (its path is
# printed at start).
#
# Like scripts/run.sh, everything the demo writes lives under build/demo-run, made anew on
# each run, with its own HOME and XDG folders: the real home is never touched.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
CORLITH_BUILD_TARGETS="corlith-demo" bash scripts/build.sh release

demo=$PWD/build/release/demo/corlith-demo
run=$PWD/build/demo-run
rm -rf "$run"
mkdir -p "$run"/{home,tmp}
export HOME=$run/home
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_STATE_HOME=$HOME/.local/state
export XDG_CACHE_HOME=$HOME/.cache TMPDIR=$run/tmp
exec "$demo" "$@"
