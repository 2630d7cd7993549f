#!/usr/bin/env bash
# Installs every package the station needs to build, test and benchmark, from Debian's
# archive. Idempotent: when everything is present it says nothing and changes nothing.
# A long install says what it does, one line per phase, with apt's own progress.
#
# The TFTP server it installs for the tests (tftpd-hpa) is never left to start at boot: it
# would take UDP port 69 from the station. Its boot start is turned off after the install,
# and on every run where an earlier install left it on (that run says so in one line).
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

# True when tftpd-hpa is set to start at boot: an S link of its init script in a multi-user
# runlevel, or its systemd unit enabled.
tftpd_boot_enabled() {
  local link
  for link in /etc/rc[2345].d/S[0-9][0-9]tftpd-hpa; do
    [ -e "$link" ] && return 0
  done
  if command -v deb-systemd-helper >/dev/null 2>&1 &&
     deb-systemd-helper --quiet was-enabled tftpd-hpa.service 2>/dev/null; then
    return 0
  fi
  if [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; then
    case $(systemctl is-enabled tftpd-hpa.service 2>/dev/null || true) in
      enabled|enabled-runtime) return 0 ;;
    esac
  fi
  return 1
}

# Turns the boot start off with what the machine has: the init script's links become K
# links (kept so by later upgrades), the systemd unit is disabled. The running state is not
# touched; port 69 is checked by kelvane-cli doctor.
tftpd_disable_boot() {
  if command -v update-rc.d >/dev/null 2>&1 && [ -e /etc/init.d/tftpd-hpa ]; then
    update-rc.d tftpd-hpa disable >/dev/null 2>&1 || true
  fi
  if command -v deb-systemd-helper >/dev/null 2>&1; then
    deb-systemd-helper disable tftpd-hpa.service >/dev/null 2>&1 || true
  fi
  if [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; then
    systemctl disable tftpd-hpa.service >/dev/null 2>&1 || true
  fi
  if tftpd_boot_enabled; then
    echo "setup: 无法关闭 tftpd-hpa 的开机自启，请手动执行 systemctl disable tftpd-hpa" >&2
    return 1
  fi
}

tftpd_needs_disable=0
tftpd_boot_enabled && tftpd_needs_disable=1
[ ${#missing[@]} -eq 0 ] && [ "$tftpd_needs_disable" = 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  if [ ${#missing[@]} -ne 0 ]; then
    echo "缺少软件包：${missing[*]}；请以 root 运行 scripts/setup.sh" >&2
    exit 1
  fi
  echo "setup: tftpd-hpa 会在开机时启动并占用 UDP 端口 69；请以 root 运行 scripts/setup.sh 关闭它" >&2
  exit 0
fi

if [ ${#missing[@]} -ne 0 ]; then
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
  echo "setup: 1/3 更新软件包索引 (apt-get update)"
  apt-get -q update
  echo "setup: 2/3 安装 ${#missing[@]} 个软件包: ${missing[*]}"
  apt-get install -y -q --no-install-recommends -o Dpkg::Use-Pty=0 "${missing[@]}"
  echo "setup: 3/3 关闭 tftpd-hpa 的开机自启 (测试自己启动它，UDP 端口 69 留给下载站)"
  tftpd_disable_boot
  echo "setup: 完成"
else
  echo "setup: 关闭 tftpd-hpa 的开机自启 (它会在开机时占用下载站的 UDP 端口 69)"
  tftpd_disable_boot
fi
