#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the demos and the benchmarks use.
# Quick when everything is already there.
set -euo pipefail

packages=(
  cmake ninja-build g++ ccache pkg-config file git python3
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libcpprest-dev libboost-system-dev libboost-thread-dev libboost-date-time-dev libboost-chrono-dev
  libssl-dev openssl ca-certificates zlib1g-dev
  uuid-dev libutfcpp-dev libplist-dev libjansson-dev
  liblzma-dev 7zip libc6-arm64-cross
  clang-14 libclang-rt-14-dev
  libgtk-3-dev xvfb xauth imagemagick
  libxtst-dev libx11-dev fonts-dejavu-core
  libglib2.0-dev
  nginx curl libcurl4-openssl-dev libnginx-mod-http-js time linux-perf valgrind
  e2fsprogs mount
  clang-format-14
  libsecret-1-dev libsecret-tools gnome-keyring dbus-daemon dbus-bin
  squid
  libkrb5-dev libgssapi-krb5-2 gss-ntlmssp
  libjemalloc-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: run as root to install: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # Server packages (nginx) would otherwise start their system service on port 80 while
  # they install; the tests start their own servers on free loopback ports.
  policy=/usr/sbin/policy-rc.d
  made_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy"
    chmod 755 "$policy"
    made_policy=1
  fi
  trap 'if [ "$made_policy" = 1 ]; then rm -f "$policy"; fi' EXIT
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
