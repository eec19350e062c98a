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
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# The installer and the sample client only: the tests, the benchmarks and the tests' own
# certificate authority are not needed here.
CORLITH_BUILD_TARGETS="halvo_installer halvo-sample-client" bash scripts/build.sh release

build=$PWD/build/release
bundle="$build/app/Halvo Installer.app"
run=$PWD/build/local-run
meeting_url="https://meet.halvo.test/j/4711?a=s&rc=3&cr=local-run-0001"

cleanup() {
  [ -z "${service_pid:-}" ] || { kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; }
  [ -z "${mounted:-}" ] || umount "$run/image" 2>/dev/null || true
}
trap cleanup EXIT
if mountpoint -q "$run/image" 2>/dev/null; then umount "$run/image" || true; fi
rm -rf "$run"
mkdir -p "$run"/{home,tmp,opt,image}
export HOME=$run/home
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_STATE_HOME=$HOME/.local/state
export XDG_CACHE_HOME=$HOME/.cache TMPDIR=$run/tmp
export CORLITH_SYSTEM_APPLICATIONS_DIR=$run/opt
unset APPIMAGE APPDIR
defaults=$XDG_CONFIG_HOME/Orvan-Systems.Corlith.WebInstaller.plist

bash scripts/local-upgrade-service.sh --root "$run" --client-executable "$build/demo/halvo-sample-client" \
  --defaults-file "$defaults" > "$run/service.out" 2>&1 &
service_pid=$!
for _ in $(seq 1 300); do
  if [ -f "$run/service/port" ] && (exec 3<>"/dev/tcp/127.0.0.1/$(cat "$run/service/port")") 2>/dev/null; then break; fi
  kill -0 "$service_pid" 2>/dev/null || { cat "$run/service.out" >&2; exit 1; }
  sleep 0.1
done
echo "Local upgrade service: https://127.0.0.1:$(cat "$run/service/port") (settings in $defaults)"

# The installer, from a disk image when the machine lets us mount one.
installer="$bundle/Contents/MacOS/HalvoInstaller"
image="$run/Halvo Installer.img"
if [ "$(id -u)" = 0 ] && command -v mkfs.ext4 >/dev/null; then
  mkdir -p "$run/image-content"
  cp -a "$bundle" "$run/image-content/"
  size_kib=$(( $(du -sk "$run/image-content" | cut -f1) * 3 / 2 + 8192 ))
  truncate -s "${size_kib}K" "$image"
  python3 - "$image" "$meeting_url" <<'PY'
import os, plistlib, sys
os.setxattr(sys.argv[1], "user.com.apple.metadata:kMDItemWhereFroms",
            plistlib.dumps([sys.argv[2], "https://meet.halvo.test/"], fmt=plistlib.FMT_BINARY))
PY
  if mkfs.ext4 -q -F -d "$run/image-content" "$image" && mount -o loop,ro "$image" "$run/image" 2>/dev/null; then
    mounted=1
    installer="$run/image/Halvo Installer.app/Contents/MacOS/HalvoInstaller"
    echo "Installer started from the disk image $image (meeting URL $meeting_url)"
  else
    echo "Cannot mount a disk image here: the installer runs from its build folder, without meeting data"
  fi
else
  echo "Not root: the installer runs from its build folder, without meeting data"
fi

args=("$@")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ ${#args[@]} -eq 0 ]; then
  echo "No display: the installer runs silently"
  args=(/silent true)
fi
set +e
"$installer" "${args[@]}"
status=$?
set -e

echo
echo "Installer exit status: $status"
# The user's ~/Applications exists only when the system folder could not be written.
client=$(find "$CORLITH_SYSTEM_APPLICATIONS_DIR" "$HOME/Applications" -maxdepth 1 -name 'Halvo.app' 2>/dev/null | head -n1 || true)
echo "Installed client: ${client:-none}"
record=$XDG_STATE_HOME/halvo-sample-client/launch-arguments.txt
for _ in $(seq 1 50); do [ -f "$record" ] && break; sleep 0.1; done
echo "Client launched with: $( [ -f "$record" ] && head -n1 "$record" || echo '(not launched)')"
python3 - "$run/service/logs/metrics.log" <<'PY'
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
PY
echo "Log file: $(ls -t "$XDG_STATE_HOME"/Logs/CorlithMacDesktop/web-installer/*.txt 2>/dev/null | head -n1 || true)"
exit "$status"
