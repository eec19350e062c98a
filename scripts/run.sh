#!/usr/bin/env bash
# Installs what is missing, builds, and runs the installer against a local upgrade service
# (scripts/local-upgrade-service.sh): it asks for the manifest, downloads the sample client,
# verifies and extracts it, moves it into place and launches it, and reports its result to
# the local metrics service. With a display it shows its window; without one it runs
# silently. Extra arguments go to the installer (/silent true, /skipClientLaunch 1, ...).
#
# Everything the run writes (home, XDG folders, the applications folder, the service, the
# disk image) lives under build/local-run, made anew on each run: the real home and /opt are
# never touched. Where the machine allows (root, loop devices), the installer runs from a
# real disk image mounted read-only, whose where-from attribute carries a meeting URL.
#
# One run at a time per run folder: a second one says so and exits 1, touching nothing. The
# exit status is 0 only when a client was installed and the metrics service received the
# result; when the installer itself fails, it is the installer's (1 failed, 2 cancelled, 3
# another installation of the user was running). Ctrl-C (SIGINT), SIGTERM or SIGHUP stops the
# installer first, so that it reports its cancel, then the local service, unmounts the image
# and detaches its loop device, and exits 128 + the signal's number, as a shell reports a
# command a signal ended: 130 for Ctrl-C, 143 for SIGTERM, 129 for SIGHUP. Whatever stops it,
# it says in one line what went wrong and what to do.
#
# From the environment:
#   CORLITH_RUN_DIR          the run folder (default build/local-run); the lock is <folder>.lock.
#                            A folder the user mounted there stays mounted: a run unmounts only
#                            the disk image it mounted itself
#   CORLITH_RUN_BUILD_DIR    an already built tree (build/asan, say): its installer and sample
#                            client run, and neither the dependencies nor a build are done
#   CORLITH_RUN_LIMIT_RATE   the local service's rate for the archive in bytes a second, a whole
#                            number with k or m after it if wanted (nginx limit_rate: 20k)
#   CORLITH_RUN_PADDING_MIB  MiB of padding added to the sample client (0 to 1024), whose archive
#                            is only about 7 KB: with 1 and 20k the download takes about 50 s
set -euo pipefail
caller_dir=$PWD
cd "$(dirname "$0")/.."
source_dir=$PWD
# shellcheck source=listens-on.sh
source scripts/listens-on.sh

absolute() { case "$1" in /*) printf '%s\n' "$1" ;; *) printf '%s\n' "$caller_dir/$1" ;; esac; }

default_run=$source_dir/build/local-run
run=$(realpath -m "$(absolute "${CORLITH_RUN_DIR:-$default_run}")")
if [ "$run" = / ]; then
  echo "run.sh: CORLITH_RUN_DIR names /: the run folder is removed and made anew on each run" >&2
  exit 2
fi

# The service's settings are judged here, in the names the user gave them, before anything is
# touched; the service checks its options again in its own names.
limit_rate=${CORLITH_RUN_LIMIT_RATE:-}
if [ -n "$limit_rate" ] && ! [[ $limit_rate =~ ^[0-9]{1,10}[kKmM]?$ ]]; then
  echo "run.sh: CORLITH_RUN_LIMIT_RATE='$limit_rate' is not a rate: give bytes a second as a whole number, with k or m after it for KiB or MiB (20k, 1m), or leave it empty for no limit" >&2
  exit 2
fi
padding_mib=${CORLITH_RUN_PADDING_MIB:-}
if [ -n "$padding_mib" ] && { ! [[ $padding_mib =~ ^[0-9]{1,4}$ ]] || [ $((10#$padding_mib)) -gt 1024 ]; }; then
  echo "run.sh: CORLITH_RUN_PADDING_MIB='$padding_mib' is not a padding: give a whole number of MiB from 0 to 1024, or leave it empty for none" >&2
  exit 2
fi

marker=$run/.corlith-local-run
# A folder named in CORLITH_RUN_DIR that holds files no run made is never emptied: said before
# the lock is made (a refused folder gets no lock file beside it) and again once it is held.
refuse_foreign_folder() {
  if [ "$run" != "$default_run" ] && [ -n "$(ls -A "$run" 2>/dev/null)" ] && [ ! -f "$marker" ]; then
    echo "run.sh: $run holds files no run made: it is not emptied (name an empty or new folder in CORLITH_RUN_DIR)" >&2
    exit 1
  fi
}
refuse_foreign_folder

# The lock sits beside the run folder, whose content each run removes: taken before anything
# is installed, built or removed. Only this script holds it: the service and the installer are
# started without the descriptor, so a client the installer launches cannot keep it.
if ! mkdir -p "$(dirname "$run")" 2>/dev/null || ! { exec 9>>"$run.lock"; } 2>/dev/null; then
  echo "run.sh: $(id -un) may not write $run.lock: run as the owner of $(dirname "$run"), or name a folder you may write in CORLITH_RUN_DIR" >&2
  exit 1
fi
if ! flock -n 9; then
  echo "run.sh: another run.sh is running in $run (it holds $run.lock), and nothing was touched: wait for it to end, or name another folder in CORLITH_RUN_DIR" >&2
  exit 1
fi
refuse_foreign_folder

interrupted="" installer_pid="" installer_started="" service_pid="" loop_device="" image="" summarised=""
signals_held="" held_signal=""
status=0 client="" result_found="" explained="" log_file="" result_code="" result_message="" result_http_status=""
no_image_reason=""
image_file="$run/Halvo Installer.img"

# Ends the run with one line that says what went wrong and what to do.
give_up() {
  echo "run.sh: $1" >&2
  explained=1
  exit "${2:-1}"
}

# What to add to a failure when the run folder's disk is (nearly) full: a full disk makes
# every later step fail with its own words. A file system that reports no size at all (ramfs)
# is not full: it reports nothing free either.
disk_note() {
  local sizes size free
  sizes=$(df -Pk "$run" 2>/dev/null | awk 'NR == 2 { print $2, $4 }')
  size=${sizes% *} free=${sizes#* }
  case "$size" in "" | *[!0-9]*) return 0 ;; esac
  case "$free" in "" | *[!0-9]*) return 0 ;; esac
  if [ "$size" -gt 0 ] && [ "$free" -lt 16384 ]; then
    printf ' (the disk holding %s has %s KiB free: free some space, or name a folder on another disk in CORLITH_RUN_DIR)' \
      "$run" "$free"
  fi
}

# Whether a child of ours still runs: a child that ended stays a zombie until it is waited
# for, and kill -0 would still find it.
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# Waits up to $2 tenths of a second for the child $1 to end.
await_end() {
  local pid=$1 tenths=$2
  while [ "$tenths" -gt 0 ] && alive "$pid"; do
    sleep 0.1
    tenths=$((tenths - 1))
  done
  ! alive "$pid"
}

# The loop devices whose backing file is $1 (also once the file was removed).
loop_devices_of() {
  local file backing device
  for file in /sys/block/loop*/loop/backing_file; do
    backing=$(cat "$file" 2>/dev/null) || continue
    if [ "$backing" = "$1" ] || [ "$backing" = "$1 (deleted)" ]; then
      device=${file#/sys/block/}
      echo "/dev/${device%%/*}"
    fi
  done
}

# The mount points below the run folder (the folder itself, which the user may have mounted,
# is not among them), deepest first.
mounts_below_run() {
  local target
  findmnt -rn -o TARGET 2>/dev/null | while IFS= read -r target; do
    target=$(printf '%b' "$target")
    case "$target" in "$run"/*) printf '%s\n' "$target" ;; esac
  done | sort -r
}

# Whether the disk image a run mounts is mounted: at $run/image, from a loop device of the
# run's image file. Only that is a run's own to unmount.
image_mounted() {
  local source
  source=$(findmnt -rn -o SOURCE --mountpoint "$run/image" 2>/dev/null | tail -n1)
  [ -n "$source" ] && loop_devices_of "$image_file" | grep -qxF -- "$source"
}

# The processes of this run (their home is the run's) that still use the disk image: their
# working folder, root, program, an open file or a mapped one lies in it. One the installer
# left behind (a client started with its working folder in the image, say) would keep the
# image mounted and its loop device attached after the run.
image_users() {
  local environ proc
  # One grep over every environment: a process each would be slow on a loaded machine.
  grep -lzxF -- "HOME=$run/home" /proc/[0-9]*/environ 2>/dev/null | while IFS= read -r environ; do
    proc=${environ%/environ}
    if [ -n "$(find "$proc/cwd" "$proc/root" "$proc/exe" "$proc/fd" -maxdepth 1 \( -lname "$run/image" -o -lname "$run/image/*" \) 2>/dev/null)" ] ||
      grep -qF -- "$run/image/" "$proc/maps" 2>/dev/null; then
      echo "${proc#/proc/}"
    fi
  done
}

# Ends the run's processes that still use the disk image: SIGTERM, and SIGKILL to those still
# there 5 s later.
stop_image_users() {
  local users pid
  users=$(image_users)
  [ -n "$users" ] || return 0
  echo "run.sh: ending what the run started that still uses the disk image: $(echo $users)" >&2
  for pid in $users; do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 1 50); do
    users=$(image_users)
    [ -n "$users" ] || return 0
    sleep 0.1
  done
  for pid in $users; do kill -KILL "$pid" 2>/dev/null || true; done
}

# How long the release of the disk image waits for the kernel, in seconds of the clock (a
# count of short sleeps would stretch on a loaded machine): for an unmount it refuses while
# something still uses the image, then for the loop devices to go.
unmount_seconds=5
detach_seconds=20

# Unmounts the run's disk image and detaches its loop devices; nothing else. An unmount the
# kernel refuses (something still uses the image) is tried again for a few seconds, then done
# lazily: the mount leaves the tree at once. A loop device that something still holds open (a
# lazy mount, a program that reads block devices, such as a probe of udev or a `mount -o loop`
# beside us looking for a free device) is only marked: the kernel detaches it once its last
# user closes it, so this waits for that, a bounded time, asking again each second, and says
# so once the wait passes a second (a probe of udev lets go well before).
release_disk_image() {
  local device held deadline=$((SECONDS + unmount_seconds)) asked=$SECONDS said="" waiting_since
  ! image_mounted || stop_image_users
  while image_mounted; do
    umount "$run/image" 2>/dev/null && continue
    if [ "$SECONDS" -ge "$deadline" ]; then
      umount -l "$run/image" || true
      break
    fi
    sleep 0.1
  done
  for device in $loop_device $(loop_devices_of "$image_file"); do
    losetup -d "$device" 2>/dev/null || true
  done
  deadline=$((SECONDS + detach_seconds)) waiting_since=$SECONDS
  while held=$(loop_devices_of "$image_file") && [ -n "$held" ] && [ "$SECONDS" -lt "$deadline" ]; do
    if [ -z "$said" ] && [ $((SECONDS - waiting_since)) -ge 2 ]; then
      said=1
      echo "run.sh: waiting up to ${detach_seconds} s for the kernel to detach $(echo $held), the loop device of $image_file: something outside the run holds it open (see \`losetup -l\`)" >&2
    fi
    sleep 0.1
    if [ "$SECONDS" != "$asked" ]; then
      asked=$SECONDS
      for device in $(loop_devices_of "$image_file"); do losetup -d "$device" 2>/dev/null || true; done
    fi
  done
  loop_device=""
}

# The service runs in a session of its own, so its process group is its pid: the group takes
# the service script's helpers (openssl, 7zz) along while it is still preparing.
stop_service() {
  [ -n "$service_pid" ] || return 0
  kill -TERM -- "-$service_pid" 2>/dev/null || kill -TERM "$service_pid" 2>/dev/null || true
  if ! await_end "$service_pid" 100; then
    kill -KILL -- "-$service_pid" 2>/dev/null || kill -KILL "$service_pid" 2>/dev/null || true
  fi
  wait "$service_pid" 2>/dev/null || true
  service_pid=""
}

# Whether the child $1 runs the installer and holds the termination signals, as the installer
# does from its first instruction on: from then on a SIGTERM ends it as a cancel that it
# reports. Before (the forked shell, setsid, the loader) the signal would end it unreported.
takes_termination() {
  local mask
  [ "/proc/$1/exe" -ef "$installer" ] || return 1
  mask=$(grep '^SigBlk:' "/proc/$1/status" 2>/dev/null) || return 1
  # SIGTERM is signal 15: bit 14 of the mask, in its last four hexadecimal digits.
  mask=${mask##*[[:space:]]}
  (((16#${mask: -4} >> 14) & 1))
}

# SIGTERM, which the installer takes as it takes SIGINT: a stop during the download cancels
# the installation and reports the cancel before the installer exits. (SIGINT would do as
# well: the installer takes it even though this script's background child starts with SIGINT
# ignored; only a SIGHUP started ignored stays ignored.) An installer stopped just after its
# fork gets the signal once it takes it, within a bounded time.
stop_installer() {
  [ -n "$installer_pid" ] || return 0
  local deadline=$((SECONDS + 30))
  while alive "$installer_pid" && ! takes_termination "$installer_pid" && [ "$SECONDS" -lt "$deadline" ]; do
    sleep 0.05
  done
  kill -TERM "$installer_pid" 2>/dev/null || true
  if ! await_end "$installer_pid" 600; then
    echo "run.sh: the installer did not end within 60 s of SIGTERM: killed" >&2
    kill -KILL "$installer_pid" 2>/dev/null || true
  fi
  wait "$installer_pid" 2>/dev/null
  status=$?
  installer_pid=""
}

summarise() {
  summarised=1
  echo
  echo "Installer exit status: $status"
  # The user's ~/Applications exists only when the system folder could not be written.
  client=$(find "$CORLITH_SYSTEM_APPLICATIONS_DIR" "$HOME/Applications" -maxdepth 1 -name 'Halvo.app' 2>/dev/null | head -n1 || true)
  echo "Installed client: ${client:-none}"
  local record=$XDG_STATE_HOME/halvo-sample-client/launch-arguments.txt
  if [ -n "$client" ] && [ -z "$interrupted" ]; then
    for _ in $(seq 1 50); do [ -f "$record" ] && break; sleep 0.1; done
  fi
  if [ ! -f "$record" ]; then
    echo "Client launched with: (not launched)"
  elif [ -s "$record" ]; then
    echo "Client launched with: $(head -n1 "$record")"
  elif [ -n "$no_image_reason" ]; then
    echo "Client launched with: no arguments (no meeting URL without the disk image: $no_image_reason)"
  else
    echo "Client launched with: no arguments (the disk image's meeting URL did not reach it: see the log below)"
  fi
  if python3 - "$run/service/logs/metrics.log" "$run/result.txt" <<'PY'; then result_found=1; fi
import json, sys
try:
    lines = [l for l in open(sys.argv[1]) if l.strip()]
except OSError:
    lines = []
results = []
for line in lines:
    try:
        for metric in json.loads(line).get("metrics", []):
            fields = metric.get("fields", {})
            if "installationResult" in fields:
                results.append(fields)
    except ValueError:
        pass
if not results:
    print("Result sent to the metrics service: none")
for fields in results:
    print("Result sent to the metrics service: code %s (%s, %s)"
          % (fields.get("errorCode"), fields.get("result"), fields.get("installationResult")))
# The last result's code, message and HTTP status (0 when no answer came into it), on one line
# each, for the run's last word.
try:
    with open(sys.argv[2], "w") as out:
        for key in ("errorCode", "errorMessage", "httpStatusCode") if results else ():
            out.write(" ".join(str(results[-1].get(key) or "").split()) + "\n")
except OSError:
    pass
sys.exit(0 if results else 3)
PY
  { read -r result_code && read -r result_message && read -r result_http_status; } < "$run/result.txt" 2>/dev/null || true
  [ "$result_http_status" != 0 ] || result_http_status=""
  log_file=$(ls -t "$XDG_STATE_HOME"/Logs/CorlithMacDesktop/web-installer/*.txt 2>/dev/null | head -n1 || true)
  echo "Log file: ${log_file:-none}"
}

# Every way out comes here: the installer ends first (and reports), then the service, then
# the image; nothing is left mounted, attached or running.
finish() {
  local code=$?
  set +e
  trap '' INT TERM HUP
  stop_installer
  if [ -n "$installer_started" ] && [ -z "$summarised" ]; then summarise; fi
  stop_service
  release_disk_image
  [ -z "$image" ] || rm -f "$image"
  rm -rf "$run/image-content"
  if [ "$code" -ne 0 ] && [ -z "$interrupted" ] && [ -z "$explained" ]; then
    echo "run.sh: a step failed (exit status $code): its own words are above$(disk_note)" >&2
  fi
  # Said after release_disk_image's bounded wait: only what is still there then.
  local left
  left=$(
    image_mounted && echo "$run/image"
    loop_devices_of "$image_file"
  )
  left=${left//$'\n'/, }
  if [ -n "$left" ]; then
    echo "run.sh:${interrupted:+ interrupted (SIG$interrupted);} still left ${detach_seconds} s after its release: $left (held open outside the run: see \`losetup -l\`; the next run.sh in $run releases it)" >&2
    [ "$code" -ne 0 ] || code=1
  elif [ -n "$interrupted" ]; then
    echo "run.sh: interrupted (SIG$interrupted): nothing of the run is left mounted or running" >&2
  fi
  exit "$code"
}

on_signal() {
  if [ -n "$signals_held" ]; then
    held_signal="$1 $2"
    return
  fi
  trap '' INT TERM HUP
  interrupted=$1
  echo >&2
  if [ -n "$installer_pid" ]; then
    echo "run.sh: interrupted (SIG$1): stopping the installer, then the local service" >&2
  elif [ -n "$service_pid" ]; then
    echo "run.sh: interrupted (SIG$1) before the installer started: stopping the local service" >&2
  else
    echo "run.sh: interrupted (SIG$1) before the installer started" >&2
  fi
  exit "$2"
}
trap 'on_signal INT 130' INT
trap 'on_signal TERM 143' TERM
trap 'on_signal HUP 129' HUP
trap finish EXIT

# A child started in the background is known by its pid only once $! has been read: a signal
# that came between the fork and that read would leave it running, unknown to finish. Each
# fork of a child the run stops therefore lies between these two: a signal is taken after.
hold_signals() { signals_held=1; }
release_signals() {
  signals_held=""
  # shellcheck disable=SC2086
  [ -z "$held_signal" ] || on_signal $held_signal
}

if [ -n "${CORLITH_RUN_BUILD_DIR:-}" ]; then
  build=$(realpath -m "$(absolute "$CORLITH_RUN_BUILD_DIR")")
else
  bash scripts/install-deps.sh
  # The installer and the sample client only: the tests, the benchmarks and the tests' own
  # certificate authority are not needed here.
  CORLITH_BUILD_TARGETS="halvo_installer halvo-sample-client" bash scripts/build.sh release
  build=$source_dir/build/release
fi
bundle="$build/app/Halvo Installer.app"
sample_client=$build/demo/halvo-sample-client
for program in "$bundle/Contents/MacOS/HalvoInstaller" "$sample_client"; do
  [ -x "$program" ] || give_up "$program is not built: build it (bash scripts/build.sh release), or name a built tree in CORLITH_RUN_BUILD_DIR"
done
meeting_url="https://meet.halvo.test/j/4711?a=s&rc=3&cr=local-run-0001"

# What an earlier run left (one killed outright, or one from before the lock): its service,
# its mount and its loop device go before its files do. The folder itself stays (the user may
# have mounted it): only what is in it goes, and only when a run made it (above).
if [ -e "$run" ] || [ -L "$run" ]; then
  stale=$(cat "$run/service/nginx.pid" 2>/dev/null || true)
  case "$stale" in "" | *[!0-9]*) stale="" ;; esac
  if [ -n "$stale" ] && tr '\0' ' ' < "/proc/$stale/cmdline" 2>/dev/null | grep -qF -- "$run/service/"; then
    kill -TERM "$stale" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$stale" 2>/dev/null || break; sleep 0.1; done
  fi
  release_disk_image
  if [ -n "$(mounts_below_run)" ]; then
    give_up "$(mounts_below_run | head -n1) is mounted below $run and no run mounted it: unmount it, or name another folder in CORLITH_RUN_DIR"
  fi
  if [ -d "$run" ] && [ ! -L "$run" ]; then
    find "$run" -mindepth 1 -maxdepth 1 -exec rm -rf --one-file-system -- {} +
  else
    rm -f "$run"
  fi
fi
mkdir -p "$run"
touch "$marker"
mkdir -p "$run"/{home,tmp,opt,image}
export HOME=$run/home
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_STATE_HOME=$HOME/.local/state
export XDG_CACHE_HOME=$HOME/.cache TMPDIR=$run/tmp
export CORLITH_SYSTEM_APPLICATIONS_DIR=$run/opt
unset APPIMAGE APPDIR
defaults=$XDG_CONFIG_HOME/Orvan-Systems.Corlith.WebInstaller.plist

# In a session of its own: a Ctrl-C at the terminal reaches this script and the installer's
# stop comes first; the service ends only after the installer has reported. (A child of a
# script is never a process group leader, so setsid needs no fork and $! is the service.)
service_args=(--root "$run" --client-executable "$sample_client" --defaults-file "$defaults")
[ -z "$limit_rate" ] || service_args+=(--limit-rate "$limit_rate")
[ -z "$padding_mib" ] || service_args+=(--padding-mib "$((10#$padding_mib))")

# A service whose nginx found its port taken meanwhile starts again, on other ports.
ready=""
for _ in 1 2 3; do
  hold_signals
  setsid bash scripts/local-upgrade-service.sh "${service_args[@]}" > "$run/service.out" 2>&1 9>&- &
  service_pid=$!
  release_signals
  for _ in $(seq 1 1200); do
    if [ -f "$run/service/port" ] && listens_on "$service_pid" "$(cat "$run/service/port")"; then
      ready=1
      break
    fi
    alive "$service_pid" || break
    sleep 0.1
  done
  [ -z "$ready" ] || break
  alive "$service_pid" && break
  wait "$service_pid" 2>/dev/null
  grep -qF "Address already in use" "$run/service.out" "$run/service/logs/error.log" 2>/dev/null || break
  service_pid=""
done
if [ -z "$ready" ]; then
  cat "$run/service.out" >&2
  give_up "the local upgrade service did not start: its own words are above$(disk_note)"
fi
echo "Local upgrade service: https://127.0.0.1:$(cat "$run/service/port") (settings in $defaults)"

# The installer, from a disk image when the machine lets us mount one. The loop device is
# attached here rather than by mount, so that its name is known and it is detached at the end
# whatever happened to the image file.
installer="$bundle/Contents/MacOS/HalvoInstaller"
if [ "$(id -u)" != 0 ]; then
  no_image_reason="not root, and only root mounts the disk image that carries it"
elif ! command -v mkfs.ext4 >/dev/null || ! command -v losetup >/dev/null; then
  no_image_reason="mkfs.ext4 or losetup is missing (bash scripts/install-deps.sh installs them)"
fi
if [ -z "$no_image_reason" ]; then
  # Making the image fails only for a cause the user can mend (a full disk, a file system
  # without user attributes): the run stops there and says it, in one line.
  image=$image_file
  mkdir -p "$run/image-content"
  # One line for a failed copy, not one per file (a full disk fails every write).
  if ! copy_error=$(cp -a "$bundle" "$run/image-content/" 2>&1 >/dev/null); then
    give_up "cannot copy the installer into the disk image's folder: ${copy_error%%$'\n'*}$(disk_note)"
  fi
  size_kib=$(($(du -sk "$run/image-content" | cut -f1) * 3 / 2 + 8192))
  truncate -s "${size_kib}K" "$image"
  if ! attribute_error=$(python3 - "$image" "$meeting_url" 2>&1 <<'PY'
import os, plistlib, sys
try:
    os.setxattr(sys.argv[1], "user.com.apple.metadata:kMDItemWhereFroms",
                plistlib.dumps([sys.argv[2], "https://meet.halvo.test/"], fmt=plistlib.FMT_BINARY))
except OSError as error:
    sys.exit(error.strerror)
PY
  ); then
    give_up "cannot give the disk image $image its meeting URL (an extended attribute): ${attribute_error%%$'\n'*}: name a folder on a file system that takes user attributes in CORLITH_RUN_DIR$(disk_note)"
  fi
  mkfs_error=$(mkfs.ext4 -q -F -d "$run/image-content" "$image" 2>&1) || {
    mkfs_error=${mkfs_error%$'\n'}
    give_up "cannot make the disk image $image: ${mkfs_error##*$'\n'}$(disk_note)"
  }
  rm -rf "$run/image-content"
  if ! loop_device=$(losetup --find --show --read-only "$image" 2>&1); then
    no_image_reason="no loop device could be attached (${loop_device%%$'\n'*})"
    loop_device=""
  elif ! mount_error=$(mount -o ro "$loop_device" "$run/image" 2>&1); then
    no_image_reason="the disk image could not be mounted (${mount_error%%$'\n'*})"
  fi
  if [ -z "$no_image_reason" ]; then
    installer="$run/image/Halvo Installer.app/Contents/MacOS/HalvoInstaller"
    echo "Installer started from the disk image $image (meeting URL $meeting_url)"
  else
    release_disk_image
    rm -f "$image"
    image=""
  fi
fi
if [ -n "$no_image_reason" ]; then
  echo "No disk image: the installer runs from its build folder, without meeting data: $no_image_reason"
fi

args=("$@")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ ${#args[@]} -eq 0 ]; then
  echo "No display: the installer runs silently"
  args=(/silent true)
fi
# In a session of its own too: the stop of an interrupted run goes through this script,
# which waits for the installer's report before it stops the service.
hold_signals
setsid "$installer" "${args[@]}" 9>&- &
installer_pid=$!
installer_started=1
release_signals
set +e
wait "$installer_pid"
status=$?
set -e
installer_pid=""

summarise
case "$status" in
  0) ;;
  1) give_up "the installation failed: ${result_message:-no result reached the metrics service}${result_code:+ (code $result_code${result_http_status:+, HTTP status $result_http_status})}: the installer's log says more: ${log_file:-none was written}" "$status" ;;
  2) give_up "the installer exited with 2: the installation was cancelled: run run.sh again to install" "$status" ;;
  3) give_up "the installer exited with 3: another installation of this user is running: try again once it ended" "$status" ;;
  *) give_up "the installer ended abnormally (status $status): its log says how far it came: ${log_file:-none was written}" "$status" ;;
esac
[ -n "$client" ] || give_up "no client was installed (an upgrade only, with none installed, installs nothing)"
[ -n "$result_found" ] || give_up "the metrics service received no result: see $run/service/logs"
exit 0
