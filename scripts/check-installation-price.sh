#!/usr/bin/env bash
# Prices the whole silent installation in figures that do not move with the machine's load,
# prints them every run, and fails when a change adds a pass over the archive or memory that
# grows with it. The real installer (release tree, built here with the sample client unless
# CORLITH_PRICE_BUILD_DIR names a built tree) installs, silently and without launching the
# client, from the local upgrade service (scripts/local-upgrade-service.sh), an archive of
# 40 MiB and one of 120 MiB of incompressible padding (both packed with a 32 MiB LZMA2
# dictionary; incompressible data is stored in uncompressed chunks, which decode with one
# chunk's dictionary: the decoder's memory follows neither). For each it counts:
#   - the bytes the installer read and wrote through system calls (/proc/<pid>/io rchar and
#     wchar), read while the ended installer is still a zombie, before it is reaped (the
#     installer ends with _exit, so nothing of its own can report them): a small launcher waits
#     with waitid(WNOWAIT);
#   - its peak memory with shared memory counted: the anonymous and shared (shmem, memfd)
#     memory of a memory group holding only the installer, sampled every 2 ms. Page cache is
#     left out: the archive and the client written to disk are cached whatever the installer
#     does, and the kernel takes that cache back when memory is short.
# What the installation must cost, with A the archive's size and C the client's:
#   read    A read back behind the download's writer for the digest, A read once by the
#           extraction: 2A (the socket's bytes come through recvmsg, which rchar leaves out);
#   written A into the download's file, C the extracted client: A + C.
# Each ceiling is that plus a tenth of A plus 8 MiB (the installer's libraries, settings, logs
# and the TLS records): a change that reads the archive once more, or copies it anywhere,
# passes one of them by at least 0.9 A. The peak may grow from the small archive to the large
# one by at most 8 MiB (the large one is 80 MiB larger): memory that grows with the archive
# fails there.
#
# Needs root for the memory group (cgroup v2 with the memory controller, or v1's memory
# hierarchy), as the sandbox tests do for their mounts. Everything the runs write lives under
# build/installation-price, made anew; the real home and /opt are never touched.
#   scripts/check-installation-price.sh --build   only builds what it runs (scripts/test.sh does
#                             so beside other work)
#   CORLITH_PRICE_BUILD_DIR   an already built tree (build/release, say): nothing is built
#   CORLITH_PRICE_PADDINGS    the two paddings in MiB (default "40 120")
#   CORLITH_PRICE_MEMORY_MIB  also limits the memory group to that many MiB (page cache
#                             included, which the kernel takes back first): "512 512" with 256
#                             shows a 512 MiB archive installing in a group of 256 MiB
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
# shellcheck source=listens-on.sh
source scripts/listens-on.sh

read -r small_mib large_mib <<< "${CORLITH_PRICE_PADDINGS:-40 120}"
if [ -n "${CORLITH_PRICE_BUILD_DIR:-}" ]; then
  build=$(realpath "$CORLITH_PRICE_BUILD_DIR")
else
  CORLITH_BUILD_TARGETS="halvo_installer halvo-sample-client" bash scripts/build.sh release
  build=$source_dir/build/release
fi
[ "${1:-}" != --build ] || exit 0
installer="$build/app/Halvo Installer.app/Contents/MacOS/HalvoInstaller"
client=$build/demo/halvo-sample-client
for program in "$installer" "$client"; do
  [ -x "$program" ] || { echo "check-installation-price: $program is not built" >&2; exit 1; }
done

# The memory group the installer runs in, one per run, removed at the end.
if grep -qw memory /sys/fs/cgroup/cgroup.controllers 2>/dev/null; then
  group_parent=/sys/fs/cgroup
elif [ -d /sys/fs/cgroup/memory ]; then
  group_parent=/sys/fs/cgroup/memory
else
  echo "check-installation-price: no memory group can be made here (neither cgroup v2's memory controller nor v1's memory hierarchy)" >&2
  exit 1
fi

work=$source_dir/build/installation-price
rm -rf --one-file-system "$work"
mkdir -p "$work"
service_pid=""
group=""
cleanup() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  if [ -n "$group" ] && [ -d "$group" ]; then rmdir "$group" 2>/dev/null || true; fi
}
trap cleanup EXIT

# Runs the installer in the memory group and prints "rchar wchar peak status" once it ended.
launcher=$(cat <<'EOF'
import os, sys, time

group, argv = sys.argv[1], sys.argv[2:]


def memory():
    stat = {}
    with open(os.path.join(group, "memory.stat")) as f:
        for line in f:
            name, value = line.split()
            stat[name] = int(value)
    if "anon" in stat:  # cgroup v2
        return stat["anon"] + stat.get("shmem", 0)
    return stat.get("total_rss", stat.get("rss", 0)) + stat.get("total_shmem", stat.get("shmem", 0))


pid = os.fork()
if pid == 0:
    try:
        with open(os.path.join(group, "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))
        os.execv(argv[0], argv)
    finally:
        os._exit(127)
peak = 0
while os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None:
    peak = max(peak, memory())
    time.sleep(0.002)
# A zombie's counts are whole until it is reaped: every thread's are in them by now.
io = {}
with open("/proc/%d/io" % pid) as f:
    for line in f:
        name, value = line.split(":")
        io[name] = int(value)
peak = max(peak, memory())
_, status = os.waitpid(pid, 0)
print(io["rchar"], io["wchar"], peak, os.waitstatus_to_exitcode(status))
EOF
)

mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }

# Installs with `padding` MiB and sets archive, client_size, rchar, wchar, peak.
price() {
  local padding=$1
  local run=$work/$padding
  mkdir -p "$run"/{home,tmp,opt}
  local home=$run/home
  local defaults=$home/.config/Orvan-Systems.Corlith.WebInstaller.plist
  setsid bash scripts/local-upgrade-service.sh --root "$run" --client-executable "$client" \
    --padding-mib "$padding" --defaults-file "$defaults" > "$run/service.out" 2>&1 &
  service_pid=$!
  local ready=""
  for _ in $(seq 1 1200); do
    if [ -f "$run/service/port" ] && listens_on "$service_pid" "$(cat "$run/service/port")"; then
      ready=1
      break
    fi
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$ready" ]; then
    cat "$run/service.out" >&2
    echo "check-installation-price: the local upgrade service did not start" >&2
    exit 1
  fi
  archive=$(stat -c %s "$run"/service/www/packages/*.7z)
  client_size=$(du -sb --apparent-size "$run/service/stage/Halvo.app" | cut -f1)

  group=$group_parent/corlith-installation-price-$$-$padding
  mkdir "$group"
  if [ -n "${CORLITH_PRICE_MEMORY_MIB:-}" ]; then
    local limit=$((CORLITH_PRICE_MEMORY_MIB * 1048576))
    if [ -f "$group/memory.max" ]; then
      echo "$limit" > "$group/memory.max"
    else
      echo "$limit" > "$group/memory.limit_in_bytes"
    fi
  fi
  local figures
  figures=$(env -u DISPLAY -u WAYLAND_DISPLAY -u APPIMAGE -u APPDIR HOME="$home" XDG_CONFIG_HOME="$home/.config" \
    XDG_DATA_HOME="$home/.local/share" XDG_STATE_HOME="$home/.local/state" XDG_CACHE_HOME="$home/.cache" \
    TMPDIR="$run/tmp" CORLITH_SYSTEM_APPLICATIONS_DIR="$run/opt" \
    python3 -c "$launcher" "$group" "$installer" /silent true /skipClientLaunch 1)
  rmdir "$group"
  group=""
  kill "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=""

  local status
  read -r rchar wchar peak status <<< "$figures"
  if [ "$status" != 0 ] || { [ ! -d "$home/Applications/Halvo.app" ] && [ ! -d "$run/opt/Halvo.app" ]; }; then
    echo "check-installation-price: the installer did not install the client from the $padding MiB archive (exit $status); its log:" >&2
    cat "$home"/.local/state/Logs/CorlithMacDesktop/web-installer/*.txt >&2 2>/dev/null || true
    exit 1
  fi
}

failed=0
declare -A peaks
for padding in "$small_mib" "$large_mib"; do
  price "$padding"
  slack=$((archive / 10 + 8 * 1048576))
  read_ceiling=$((2 * archive + slack))
  write_ceiling=$((archive + client_size + slack))
  peaks[$padding]=$peak
  echo "archive $(mib "$archive") MiB, client $(mib "$client_size") MiB:" \
    "read $(mib "$rchar") MiB (ceiling $(mib "$read_ceiling"): 2 x archive + slack)," \
    "written $(mib "$wchar") MiB (ceiling $(mib "$write_ceiling"): archive + client + slack)," \
    "peak memory $(mib "$peak") MiB (anonymous and shared)"
  if [ "$rchar" -gt "$read_ceiling" ]; then
    echo "check-installation-price: the installer read $(mib "$rchar") MiB for a $(mib "$archive") MiB archive, above $(mib "$read_ceiling"): something reads the archive once more" >&2
    failed=1
  fi
  if [ "$wchar" -gt "$write_ceiling" ]; then
    echo "check-installation-price: the installer wrote $(mib "$wchar") MiB for a $(mib "$archive") MiB archive and a $(mib "$client_size") MiB client, above $(mib "$write_ceiling"): something copies the archive or the client" >&2
    failed=1
  fi
done
growth=$((peaks[$large_mib] - peaks[$small_mib]))
echo "peak memory grew by $(mib "$growth") MiB from the $small_mib MiB padding to the $large_mib MiB one (at most 8.0)"
if [ "$growth" -gt $((8 * 1048576)) ]; then
  echo "check-installation-price: the installer's peak memory grows with the archive" >&2
  failed=1
fi
[ "$failed" = 0 ] || exit 1
echo "check-installation-price: within every ceiling"
