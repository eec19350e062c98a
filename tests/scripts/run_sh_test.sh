#!/usr/bin/env bash
# scripts/run.sh as a user at a terminal meets it, against an already built tree:
#   tests/scripts/run_sh_test.sh <build folder> [<check>...]
# The checks below, each named after its folder (interrupted, nothing, second, mounted, foreign,
# settings, early, forks); every one without a name.
# 1. Ctrl-C while the archive downloads: the terminal's SIGINT goes to run.sh's whole process
#    group. run.sh exits 130 and says it was interrupted, the installer's cancel reaches the
#    metrics service, and nothing is left mounted below the run folder, no loop device holds
#    its image and no process of the run still runs, though one of them (as a client the
#    installer started would) has its working folder in the mounted image.
# 2. A run that installs nothing (an upgrade only, with no client installed) exits non-zero
#    and says so, though the installer itself ends well.
# 3. A second run.sh while the first downloads: the second says another run is going on and
#    exits non-zero, and the first still installs the client and exits 0. As root, a program
#    outside the run holds the first's loop device open until the first says it waits for it:
#    the first waits, says so, and leaves no loop device.
# 4. As root, a file system the user mounted at CORLITH_RUN_DIR: SIGTERM while the archive
#    downloads exits 143 with the cancel sent; the next run there empties what the first left
#    and installs; the user's mount stays mounted throughout. Then that file system too small
#    for the installer's copy, and then too small for the disk image made of it: each run exits
#    non-zero with one line that says the disk is full, and no raw line of cp or mkfs.ext4.
#    Then a ramfs there, which reports no size and takes no user attributes: the run says the
#    latter, not that the disk is full.
# 5. A folder holding files no run made is refused, and no lock file is left beside it.
# 6. A bad CORLITH_RUN_LIMIT_RATE or CORLITH_RUN_PADDING_MIB is refused in one line that names
#    the variable and what it takes, before anything is touched.
# 7. Ctrl-C while the service is being prepared: exits 130, says the installer had not
#    started (not that it is being stopped), and leaves nothing running.
# 8. SIGTERM between run.sh's fork of the service, then of the installer, and its reading of
#    the child's pid (run.sh's shell sends it to itself there, BASH_ENV setting the probe):
#    exits 143, leaves nothing running, and an installer so stopped reports its result.
# Every check of what is left (mounts, loop devices, processes) comes once run.sh has ended:
# run.sh itself waits, a bounded time, for the kernel to detach its loop device.
# Each run has a folder of its own below a temporary folder (CORLITH_RUN_DIR), never the
# developer's build/local-run. The download is padded and slowed down
# (CORLITH_RUN_PADDING_MIB, CORLITH_RUN_LIMIT_RATE) so that each step lands while it is under
# way, however fast the machine. As root, the installer runs from a mounted disk image, and
# the test insists on it.
set -uo pipefail
build=$(realpath "$1")
script=$(realpath "$(dirname "$0")/../../scripts/run.sh")
tmp=$(mktemp -d "${TMPDIR:-/tmp}/run-sh-test.XXXXXX")
# shellcheck source=../support/test_helpers.sh
source "$(dirname "$0")/../support/test_helpers.sh"
started=()

# Starts run.sh on run folder $1 as a terminal starts a job (the archive, padded to 1 MiB,
# served at the rate $2; unpadded and at full speed without one): a process group of its own (its
# pid, in `pid`, is the group's), SIGINT not ignored (a script's background child starts with
# SIGINT ignored, and bash can then not trap it). Its output goes to $1.out.
start_run() {
  local run=$1 rate=$2
  local padding=${rate:+1}
  shift 2
  env -u DISPLAY -u WAYLAND_DISPLAY CORLITH_RUN_DIR="$run" CORLITH_RUN_BUILD_DIR="$build" \
    CORLITH_RUN_LIMIT_RATE="$rate" CORLITH_RUN_PADDING_MIB="$padding" python3 -c '
import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.setpgid(0, 0)
os.execvp(sys.argv[1], sys.argv[1:])' bash "$script" /silent true "$@" > "$run.out" 2>&1 &
  pid=$!
  started+=("$pid")
}

# The archive's body goes to a file of its own ("<name>.7z.<suffix>") from the download's
# start until it is complete. (The installer's log is no sign: it writes every second line,
# and the line that says the download started can wait for the download's end.)
download_begun() {
  find "$1/tmp" "$1/home" "$1/opt" -type f -name '*.7z.*' 2>/dev/null | grep -q .
}

ended() { ! alive "$1"; }

# Ends when run.sh $1 ended and sets `code` to its exit status.
await_exit() {
  await ended "$1" || {
    fail "run.sh ($1) did not end"
    kill -KILL -- "-$1" 2>/dev/null
  }
  wait "$1"
  code=$?
}

mounts_below() {
  findmnt -rn -o TARGET | while IFS= read -r target; do
    target=$(printf '%b' "$target")
    case "$target" in "$1" | "$1"/*) echo "$target" ;; esac
  done
}

loops_of() {
  local file backing
  for file in /sys/block/loop*/loop/backing_file; do
    backing=$(cat "$file" 2>/dev/null) || continue
    case "$backing" in "$1" | "$1 (deleted)") echo "$file: $backing" ;; esac
  done
}

# Every process whose environment or command line names the run folder: run.sh gives its
# children a home inside it, nginx runs from its service folder, the installer from its image.
processes_of() {
  local proc
  for proc in /proc/[0-9]*; do
    if grep -qzxF "HOME=$1/home" "$proc/environ" 2>/dev/null ||
      tr '\0' ' ' 2>/dev/null < "$proc/cmdline" | grep -qF -- "$1/"; then
      echo "${proc#/proc/}: $(tr '\0' ' ' 2>/dev/null < "$proc/cmdline")"
    fi
  done
}

expect_output() {
  grep -qF -- "$2" "$1.out" || fail "$(basename "$1"): no \"$2\" in its output"
}

expect_disk_image() {
  if [ "$(id -u)" = 0 ]; then
    expect_output "$1" "Installer started from the disk image"
  fi
}

cleanup() {
  local pid run target
  for pid in "${started[@]}"; do kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null; done
  for run in "$tmp"/*/; do
    run=${run%/}
    mounts_below "$run" | sort -r | while IFS= read -r target; do umount -l "$target"; done
    for file in /sys/block/loop*/loop/backing_file; do
      case "$(cat "$file" 2>/dev/null)" in "$run/"*)
        device=${file#/sys/block/}
        losetup -d "/dev/${device%%/*}"
        ;;
      esac
    done
  done
  rm -rf --one-file-system "$tmp"
}
trap cleanup EXIT

check_interrupted() {
  echo "== Ctrl-C while the archive downloads ($(date -u +%T))"
  run=$tmp/interrupted
  start_run "$run" 64k
  if ! await download_begun "$run"; then
    fail "interrupted: the download did not begin"
    cat "$run.out" >&2
  fi
  # A process of the run (its home is the run's) working in the mounted image, as a client the
  # installer launched there would: the run must not leave the image held by it.
  holder=""
  if [ "$(id -u)" = 0 ] && [ -d "$run/image/Halvo Installer.app" ]; then
    (cd "$run/image" && HOME=$run/home exec sleep 600) &
    holder=$!
    started+=("$holder")
  fi
  kill -INT -- "-$pid"
  await_exit "$pid"
  cat "$run.out"
  [ "$code" = 130 ] || fail "interrupted: exit status $code, not 130"
  if [ -n "$holder" ]; then
    ! alive "$holder" || fail "interrupted: a process of the run working in the image still runs"
    wait "$holder" 2>/dev/null
  elif [ "$(id -u)" = 0 ]; then
    fail "interrupted: the image was not mounted when the download began"
  fi
  expect_disk_image "$run"
  expect_output "$run" "interrupted (SIGINT)"
  expect_output "$run" "Installed client: none"
  # The installer's cancel reached the service: the service outlived the installer.
  grep -q "^Result sent to the metrics service: code .*Installation Cancelled" "$run.out" ||
    fail "interrupted: the metrics service received no cancel"
  left=$(mounts_below "$run")
  [ -z "$left" ] || fail "interrupted: still mounted: $left"
  left=$(loops_of "$run/Halvo Installer.img")
  [ -z "$left" ] || fail "interrupted: loop device still attached: $left"
  left=$(processes_of "$run")
  [ -z "$left" ] || fail "interrupted: still running: $left"
}

check_nothing() {
  echo "== A run that installs nothing ($(date -u +%T))"
  run=$tmp/nothing
  start_run "$run" "" /upgradeOnly 1
  await_exit "$pid"
  cat "$run.out"
  [ "$code" != 0 ] || fail "nothing installed: exit status 0"
  expect_output "$run" "Installer exit status: 0"
  expect_output "$run" "Installed client: none"
  expect_output "$run" "run.sh: no client was installed"
  left=$(loops_of "$run/Halvo Installer.img")
  [ -z "$left" ] || fail "nothing installed: loop device still attached: $left"
}

check_second() {
  echo "== A second run.sh while the first downloads ($(date -u +%T))"
  first=$tmp/first
  start_run "$first" 256k
  if ! await download_begun "$first"; then
    fail "first: the download did not begin"
    cat "$first.out" >&2
  fi
  # The same run folder, as a second terminal in the same tree would.
  env -u DISPLAY -u WAYLAND_DISPLAY CORLITH_RUN_DIR="$first" CORLITH_RUN_BUILD_DIR="$build" \
    bash "$script" /silent true > "$tmp/second.out" 2>&1
  second_code=$?
  cat "$tmp/second.out"
  [ "$second_code" != 0 ] || fail "second: exit status 0"
  grep -qF "another run.sh is running in $first" "$tmp/second.out" || fail "second: did not say another run is going on"
  alive "$pid" || fail "first: ended before the second run was done (the test proves nothing)"
  # Held open from outside the run (as a probe of udev or a `mount -o loop` beside it would),
  # until the first run says it waits for the kernel to detach it, or has ended without.
  holder=""
  if [ "$(id -u)" = 0 ]; then
    device=$(loops_of "$first/Halvo Installer.img" | sed -n 's|^/sys/block/\([^/]*\)/.*|/dev/\1|p' | head -n1)
    if [ -n "$device" ]; then
      (
        exec 3<"$device"
        waits_for_it() { grep -qF "waiting up to" "$first.out" || ! alive "$pid"; }
        await waits_for_it
      ) &
      holder=$!
      started+=("$holder")
    else
      fail "first: no loop device holds its image while it downloads"
    fi
  fi
  await_exit "$pid"
  cat "$first.out"
  [ "$code" = 0 ] || fail "first: exit status $code, not 0"
  if [ -n "$holder" ]; then
    wait "$holder"
    grep -q "^run.sh: waiting up to .* for the kernel to detach $device" "$first.out" ||
      fail "first: did not say it waits for the loop device held outside the run"
  fi
  expect_disk_image "$first"
  expect_output "$first" "Installed client: $first/opt/Halvo.app"
  [ -x "$first/opt/Halvo.app/Contents/MacOS/Halvo" ] || fail "first: no client in $first/opt"
  grep -q "^Result sent to the metrics service: code 0 (Success" "$first.out" || fail "first: no success sent to the metrics service"
  left=$(mounts_below "$first")
  [ -z "$left" ] || fail "first: still mounted: $left"
  left=$(loops_of "$first/Halvo Installer.img")
  [ -z "$left" ] || fail "first: loop device still attached: $left"
}

check_mounted() {
  echo "== A file system the user mounted at CORLITH_RUN_DIR ($(date -u +%T))"
  if [ "$(id -u)" = 0 ]; then
    run=$tmp/mounted
    mkdir -p "$run"
    if mount -t tmpfs -o size=512m corlith-run-test "$run"; then
      user_mount() { findmnt -rn -o SOURCE --mountpoint "$run" | grep -qx corlith-run-test; }
      start_run "$run" 64k
      await download_begun "$run" || fail "mounted: the download did not begin"
      kill -TERM "$pid"
      await_exit "$pid"
      cat "$run.out"
      [ "$code" = 143 ] || fail "mounted, SIGTERM: exit status $code, not 143"
      expect_output "$run" "interrupted (SIGTERM)"
      grep -q "^Result sent to the metrics service: code .*Installation Cancelled" "$run.out" ||
        fail "mounted, SIGTERM: the metrics service received no cancel"
      user_mount || fail "mounted, SIGTERM: the user's mount at $run is gone"

      # The next run finds the first one's files: it empties the folder and keeps the mount.
      start_run "$run" ""
      await_exit "$pid"
      cat "$run.out"
      [ "$code" = 0 ] || fail "mounted, again: exit status $code, not 0"
      expect_disk_image "$run"
      expect_output "$run" "Installed client: $run/opt/Halvo.app"
      user_mount || fail "mounted, again: the user's mount at $run is gone"
      left=$(mounts_below "$run" | grep -vxF -- "$run")
      [ -z "$left" ] || fail "mounted, again: still mounted: $left"

      # Too small for the installer's copy, then for the disk image made of that copy; roomy
      # enough for the service (what the run before used of it, twice over). The room left is
      # half the installer's size, as an installer is larger in one build than in another.
      bundle_kib=$(du -sk "$build/app/Halvo Installer.app" | cut -f1)
      service_kib=$(du -sk "$run/service" | cut -f1)
      [ "$service_kib" -lt $((bundle_kib / 2)) ] ||
        fail "full disk: the service ($service_kib KiB) would fill what the installer ($bundle_kib KiB) leaves"
      for full in copy image; do
        case "$full" in
          copy) size_kib=$((service_kib * 2 + bundle_kib / 2)) ;;
          image) size_kib=$((service_kib * 2 + bundle_kib + bundle_kib / 2)) ;;
        esac
        if ! find "$run" -mindepth 1 -maxdepth 1 -exec rm -rf {} + || ! mount -o "remount,size=${size_kib}k" "$run"; then
          fail "full disk ($full): cannot resize the mount at $run"
          continue
        fi
        start_run "$run" ""
        await_exit "$pid"
        cat "$run.out"
        [ "$code" != 0 ] || fail "full disk ($full): exit status 0"
        grep -q "^run.sh: .*KiB free: free some space" "$run.out" || fail "full disk ($full): no line says the disk is full"
        [ "$(grep -c "^run.sh: " "$run.out")" = 1 ] || fail "full disk ($full): not one line of run.sh says what went wrong"
        ! grep -q "^cp: \|^mkfs\|^__populate\|No disk image" "$run.out" || fail "full disk ($full): a raw error line, or a run without the image"
        user_mount || fail "full disk ($full): the user's mount at $run is gone"
        left=$(loops_of "$run/Halvo Installer.img")
        [ -z "$left" ] || fail "full disk ($full): loop device still attached: $left"
      done
      umount "$run"
    else
      fail "mounted: cannot mount a tmpfs at $run"
    fi

    # A file system that reports no size at all (ramfs: 0 blocks, 0 free) and takes no user
    # attributes, which the disk image's meeting URL needs.
    run=$tmp/ramfs
    mkdir -p "$run"
    if mount -t ramfs corlith-run-test "$run"; then
      start_run "$run" ""
      await_exit "$pid"
      cat "$run.out"
      [ "$code" != 0 ] || fail "ramfs: exit status 0"
      grep -q "^run.sh: .*takes user attributes" "$run.out" || fail "ramfs: no line says the file system takes no user attributes"
      ! grep -q "free some space" "$run.out" || fail "ramfs: said the disk is full"
      [ "$(grep -c "^run.sh: " "$run.out")" = 1 ] || fail "ramfs: not one line of run.sh says what went wrong"
      left=$(processes_of "$run")
      [ -z "$left" ] || fail "ramfs: still running: $left"
      umount "$run"
    else
      fail "ramfs: cannot mount a ramfs at $run"
    fi
  else
    echo "not root: no file system can be mounted at a run folder here"
  fi
}

check_foreign() {
  echo "== A folder holding files no run made ($(date -u +%T))"
  run=$tmp/foreign
  mkdir -p "$run"
  echo mine > "$run/notes.txt"
  env -u DISPLAY -u WAYLAND_DISPLAY CORLITH_RUN_DIR="$run" CORLITH_RUN_BUILD_DIR="$build" \
    bash "$script" /silent true > "$run.out" 2>&1
  code=$?
  cat "$run.out"
  [ "$code" != 0 ] || fail "foreign: exit status 0"
  expect_output "$run" "holds files no run made"
  [ "$(cat "$run/notes.txt")" = mine ] || fail "foreign: the user's file was touched"
  [ ! -e "$run.lock" ] || fail "foreign: a lock file was left beside the refused folder"
}

check_settings() {
  echo "== Bad settings of the local service ($(date -u +%T))"
  bad_settings=(
    "CORLITH_RUN_LIMIT_RATE=fast|20k"
    "CORLITH_RUN_LIMIT_RATE=2k0|20k"
    "CORLITH_RUN_PADDING_MIB=-1|0 to 1024"
    "CORLITH_RUN_PADDING_MIB=4096|0 to 1024"
  )
  for setting in "${bad_settings[@]}"; do
    assignment=${setting%%|*}
    accepted=${setting#*|}
    run=$tmp/settings
    env -u DISPLAY -u WAYLAND_DISPLAY CORLITH_RUN_DIR="$run" CORLITH_RUN_BUILD_DIR="$build" "$assignment" \
      bash "$script" /silent true > "$run.out" 2>&1
    code=$?
    cat "$run.out"
    [ "$code" != 0 ] || fail "$assignment: exit status 0"
    [ "$(wc -l < "$run.out")" = 1 ] || fail "$assignment: not one line"
    grep -q "^run.sh: ${assignment%%=*}=.*$accepted" "$run.out" || fail "$assignment: the line names neither the variable nor what it takes"
    [ ! -e "$run" ] && [ ! -e "$run.lock" ] || fail "$assignment: the run folder or its lock was made"
  done
}

check_early() {
  echo "== Ctrl-C before the installer started ($(date -u +%T))"
  run=$tmp/early
  # A padding that takes the service a while to pack: the signal comes while it prepares.
  env -u DISPLAY -u WAYLAND_DISPLAY CORLITH_RUN_DIR="$run" CORLITH_RUN_BUILD_DIR="$build" CORLITH_RUN_PADDING_MIB=128 python3 -c '
import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.setpgid(0, 0)
os.execvp(sys.argv[1], sys.argv[1:])' bash "$script" /silent true > "$run.out" 2>&1 &
  pid=$!
  started+=("$pid")
  service_preparing() { [ -d "$run/service/stage" ]; }
  await service_preparing || fail "early: the service was not being prepared"
  # The service (a session of its own, led by its script) holds still until run.sh has taken
  # the signal: on a loaded machine it could otherwise be ready before the signal lands.
  service=""
  for proc in /proc/[0-9]*; do
    if tr '\0' ' ' 2>/dev/null < "$proc/cmdline" | grep -qF -- "local-upgrade-service.sh --root $run "; then
      service=${proc#/proc/}
    fi
  done
  [ -n "$service" ] || fail "early: no service to hold"
  [ -z "$service" ] || kill -STOP -- "-$service"
  kill -INT -- "-$pid"
  took_signal() { grep -qF "interrupted (SIGINT)" "$run.out"; }
  await took_signal || fail "early: run.sh did not take the signal"
  [ -z "$service" ] || kill -CONT -- "-$service"
  await_exit "$pid"
  cat "$run.out"
  ! grep -q "^Local upgrade service:" "$run.out" || fail "early: the service was ready before the signal (the test proves nothing)"
  [ "$code" = 130 ] || fail "early: exit status $code, not 130"
  expect_output "$run" "interrupted (SIGINT) before the installer started"
  ! grep -q "stopping the installer" "$run.out" || fail "early: said it stopped an installer that never started"
  left=$(processes_of "$run")
  [ -z "$left" ] || fail "early: still running: $left"
}

check_forks() {
  echo "== SIGTERM between a fork and run.sh's reading of its pid ($(date -u +%T))"
  # Sourced by every bash the run starts; only run.sh's own shell is probed. Before the first
  # command after its Nth fork of a background child (functions' commands too: set -T), that is
  # before it has read the child's pid from $!, it sends itself SIGTERM.
  cat > "$tmp/fork-probe.sh" <<'PROBE'
if [ "$0" = "$CORLITH_TEST_RUN_SCRIPT" ]; then
  set -T
  fork_probe_seen=${!:-} fork_probe_forks=0
  trap '
    if [ "$BASHPID" = "$$" ] && [ "${!:-}" != "$fork_probe_seen" ]; then
      fork_probe_seen=$!
      fork_probe_forks=$((fork_probe_forks + 1))
      [ "$fork_probe_forks" != "$CORLITH_TEST_FORK_PROBE" ] || kill -TERM $$
    fi' DEBUG
fi
PROBE
  fork_cases=(
    "1|service|interrupted (SIGTERM) before the installer started: stopping the local service"
    "2|installer|interrupted (SIGTERM): stopping the installer, then the local service"
  )
  for fork_case in "${fork_cases[@]}"; do
    IFS='|' read -r fork child said <<<"$fork_case"
    run=$tmp/fork-$child
    BASH_ENV=$tmp/fork-probe.sh CORLITH_TEST_RUN_SCRIPT=$script CORLITH_TEST_FORK_PROBE=$fork start_run "$run" ""
    await_exit "$pid"
    cat "$run.out"
    [ "$code" = 143 ] || fail "fork of the $child: exit status $code, not 143"
    expect_output "$run" "$said"
    # The installer is stopped once it takes the signal, so its result reaches the service.
    if [ "$child" = installer ]; then
      grep -q "^Result sent to the metrics service: code " "$run.out" ||
        fail "fork of the installer: the metrics service received no result"
    fi
    left=$(processes_of "$run")
    [ -z "$left" ] || fail "fork of the $child: still running: $left"
    left=$(mounts_below "$run")
    [ -z "$left" ] || fail "fork of the $child: still mounted: $left"
    left=$(loops_of "$run/Halvo Installer.img")
    [ -z "$left" ] || fail "fork of the $child: loop device still attached: $left"
  done
}

checks=("${@:2}")
[ ${#checks[@]} -gt 0 ] || checks=(interrupted nothing second mounted foreign settings early forks)
for check in "${checks[@]}"; do
  declare -F "check_$check" > /dev/null || {
    echo "run_sh_test.sh: no check '$check'" >&2
    exit 2
  }
  "check_$check"
done

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "run.sh: every check passed"
