#!/usr/bin/env bash
# Installs every package the station needs to build, test and benchmark, from Debian's
# archive. Idempotent: when everything is present it says nothing and changes nothing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  libssl-dev zlib1g-dev libglib2.0-dev mdbtools mdbtools-dev libmdb3 libmdbsql3
  atftp curl busybox tftpd-hpa
  iproute2 time help2man
  qt6-base-dev qt6-translations-l10n fonts-wqy-microhei xvfb xauth x11-apps netpbm xdotool
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "缺少软件包：${missing[*]}；请以 root 运行 scripts/setup.sh" >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Installing a server package (tftpd-hpa) must not start a system-wide daemon on port 69:
# the tests start their own peers on loopback ports. A policy-rc.d refuses service starts
# for the duration of the install, unless one is already in place.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod 755 "$policy"
  own_policy=1
fi
trap '[ "$own_policy" = 1 ] && rm -f "$policy"' EXIT
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
