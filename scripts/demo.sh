#!/usr/bin/env bash
# Installs what is missing, builds, and runs the framework demo: it logs from several
# threads, runs tasks and timers, and writes its log through the file logger (its path is
# printed at start).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh release
exec build/release/demo/corlith-demo "$@"
