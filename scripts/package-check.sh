#!/usr/bin/env bash
# Proof of the Debian package on a throwaway root: builds it (scripts/package.sh, unless a
# .deb is given), then, in a private mount namespace, lays an overlay over this machine's /
# (every write goes to a temporary folder, the machine itself is not changed), chroots into
# it and there
#   - installs the package with dpkg and checks its files, man pages and the right to bind
#     port 69 granted to kelvane-cli, and that nothing was started and port 69 is still free;
#   - runs kelvane-cli doctor as a new user who is not root: the station folder ~/kelvane is
#     made on first start with its example plan, and port 69 is bindable by that user;
#   - runs the headless demo with the installed programs: a blank rtu-sim board gets its
#     loader through the boot ROM, is power-cycled, and gets the whole download;
#   - purges the package and checks that none of its files is left and port 69 is free.
# Afterwards port 69 of this machine is checked free. Needs root (mount namespaces and
# overlayfs); prints every step. Exit 0 when every check passed.
#
#   bash scripts/package-check.sh [PACKAGE.deb]
set -euo pipefail

# ---- inside the chroot -----------------------------------------------------------------
if [ "${1:-}" = --in-root ]; then
  DEB=$2
  fails=0
  step() { echo "== $*"; }
  pass() { echo "   ok: $*"; }
  fail() { echo "   FAILED: $*" >&2; fails=$((fails + 1)); }
  port69_free() { ! ss -Hlun 'sport = :69' 2>/dev/null | grep -q .; }
  station_processes() { ps -eo comm= | grep -E '^(kelvane|kelvane-cli|rtu-sim)$' || true; }

  step "安装 $(basename "$DEB") (dpkg -i)"
  if dpkg-query -W -f='${Status}' kelvane-station 2>/dev/null | grep -q installed; then
    dpkg -P kelvane-station >/dev/null
  fi
  dpkg -i "$DEB"
  if dpkg-query -W -f='${Status}' kelvane-station | grep -q 'install ok installed'; then
    pass "kelvane-station $(dpkg-query -W -f='${Version}' kelvane-station) 已安装, 依赖满足"
  else
    fail "dpkg 没有完成安装"
  fi
  mapfile -t files < <(dpkg -L kelvane-station | while read -r f; do [ -f "$f" ] && echo "$f"; done)
  pass "${#files[@]} 个文件"
  for f in /usr/bin/kelvane-cli /usr/bin/rtu-sim /usr/libexec/kelvane/kelvane-mac-lookup \
           /usr/share/man/man1/kelvane-cli.1.gz /usr/share/man/man1/rtu-sim.1.gz \
           /usr/share/doc/kelvane-station/copyright /usr/share/doc/kelvane-station/README.md.gz; do
    if [ -f "$f" ]; then pass "$f"; else fail "缺少 $f"; fi
  done
  if [ -x /usr/bin/kelvane ]; then
    for f in /usr/share/applications/kelvane.desktop /usr/share/icons/hicolor/scalable/apps/kelvane.svg \
             /usr/share/man/man1/kelvane.1.gz; do
      if [ -f "$f" ]; then pass "$f"; else fail "缺少 $f"; fi
    done
  fi
  if command -v getcap >/dev/null; then
    caps=$(getcap /usr/bin/kelvane-cli)
    if [[ $caps == *cap_net_bind_service* ]]; then pass "getcap: $caps"; else fail "kelvane-cli 没有 cap_net_bind_service"; fi
  fi
  if port69_free; then pass "安装后 UDP 端口 69 空闲"; else fail "安装后 UDP 端口 69 被占用: $(ss -Hlunp 'sport = :69')"; fi
  running=$(station_processes)
  if [ -z "$running" ]; then pass "安装没有启动任何程序"; else fail "安装后在运行: $running"; fi

  step "kelvane-cli doctor, 以普通用户 op (dialout 组) 首次启动"
  useradd -m -G dialout -s /bin/bash op
  set +e
  out=$(runuser -u op -- env -i HOME=/home/op PATH=/usr/bin:/bin LANG=C.UTF-8 kelvane-cli doctor 2>&1)
  code=$?
  set -e
  echo "$out" | sed 's/^/   | /'
  echo "   退出码 $code (没有板卡、镜像和 db.mdb，应为 1)"
  [ "$code" -eq 1 ] || fail "doctor 的退出码是 $code"
  for line in "程序目录: ok  (/home/op/kelvane)" "download.ini: ok" "下载方案: ok  (0: 示例方案)" "TFTP 端口 UDP 69: ok"; do
    if grep -qxF "$line" <<< "$out"; then pass "$line"; else fail "没有这一行: $line"; fi
  done
  for d in bin records tcl_lib/at91sam9x25-ek; do
    if [ -d "/home/op/kelvane/$d" ] && [ "$(stat -c %U "/home/op/kelvane/$d")" = op ]; then
      pass "/home/op/kelvane/$d"
    else
      fail "没有建立 /home/op/kelvane/$d"
    fi
  done
  if head -c 200 /home/op/kelvane/download.ini | grep -q $'\r$'; then pass "download.ini 是 CRLF 换行"; else fail "download.ini 不是 CRLF"; fi
  if iconv -f GBK -t UTF-8 /home/op/kelvane/download.ini | grep -q '^plan0=示例方案'; then
    pass "download.ini 是 GBK 编码, plan0=示例方案"
  else
    fail "download.ini 不是 GBK 或没有示例方案"
  fi

  step "无窗口演示: 安装的 rtu-sim 和 kelvane-cli, 空白板 -> loader -> 重新上电 -> 下载"
  BIN=$(mktemp -d /tmp/kelvane-bin-XXXXXX)
  mkdir -p "$BIN/tools/rtu-sim"
  ln -s /usr/bin/rtu-sim "$BIN/tools/rtu-sim/rtu-sim"
  CLI=/usr/bin/kelvane-cli
  SIM_ARGS=--boot-rom
  # shellcheck source=scripts/demo-station.sh
  . /tmp/demo-station.sh
  trap 'stop_pid "$sim_pid"' EXIT
  demo_station
  "$SIM" applets "$STATION" > /dev/null
  set +e
  KELVANE_HOME=$STATION timeout 120 "$CLI" loader > "$DEMO/loader.log" 2>&1
  code=$?
  set -e
  tail -n 3 "$DEMO/loader.log" | sed 's/^/   | /'
  if [ "$code" -eq 0 ] && "$SIM" flash-cmp --state "$BOARD" --nand-header "$STATION/bin/loader.bin" > "$DEMO/nand.log" 2>&1; then
    pass "kelvane-cli loader: TreskBoot下载Ok., NAND 中是启动头和 loader.bin"
  else
    fail "kelvane-cli loader 退出码 $code"
  fi
  kill -USR1 "$sim_pid"
  set +e
  KELVANE_HOME=$STATION KELVANE_TFTP_PORT=$port timeout 300 "$CLI" download > "$DEMO/download.log" 2> /dev/null
  code=$?
  set -e
  tail -n 3 "$DEMO/download.log" | sed 's/^/   | /'
  [ "$code" -eq 0 ] && pass "kelvane-cli download 退出码 0" || fail "kelvane-cli download 退出码 $code"
  demo_compare > "$DEMO/compare.log" 2>&1
  sed 's/^/   | /' "$DEMO/compare.log"
  [ "$ok" -eq 1 ] && pass "NOR flash 与镜像相同, 环境变量已保存" || fail "flash 与镜像不同"
  stop_pid "$sim_pid"
  sim_pid=""

  step "卸载 (dpkg -r, 然后 dpkg -P)"
  dpkg -r kelvane-station
  if dpkg-query -W -f='${Status}' kelvane-station 2>/dev/null | grep -q 'install ok'; then
    fail "dpkg -r 后仍然登记为已安装"
  else
    pass "dpkg -r: $(dpkg-query -W -f='${Status}' kelvane-station 2>&1)"
  fi
  left=0
  for f in "${files[@]}"; do
    if [ -e "$f" ]; then fail "dpkg -r 后留下 $f"; left=1; fi
  done
  [ "$left" -eq 0 ] && pass "dpkg -r 删除了包的全部 ${#files[@]} 个文件"
  # Without conffiles dpkg -r forgets the package; -P purges what a remove would keep.
  if dpkg-query -W kelvane-station >/dev/null 2>&1; then
    dpkg -P kelvane-station
  fi
  if dpkg-query -W kelvane-station >/dev/null 2>&1; then
    fail "dpkg -P 后 dpkg 仍有它的记录"
  else
    pass "dpkg 中没有它的记录"
  fi
  for d in /usr/libexec/kelvane /usr/share/doc/kelvane-station; do
    if [ -e "$d" ]; then fail "卸载后留下 $d"; else pass "$d 已删除"; fi
  done
  if port69_free; then pass "卸载后 UDP 端口 69 空闲"; else fail "卸载后 UDP 端口 69 被占用"; fi
  running=$(station_processes)
  if [ -z "$running" ]; then pass "没有留下运行的程序"; else fail "仍在运行: $running"; fi

  [ "$fails" -eq 0 ] && exit 0
  echo "== $fails 项失败" >&2
  exit 1
fi

# ---- inside the private mount namespace: the overlay and the chroot ----------------------
if [ "${1:-}" = --in-namespace ]; then
  WORK=$2
  DEB=$3
  HERE=$4
  mkdir -p "$WORK/upper" "$WORK/work" "$WORK/root"
  mount --make-rprivate /
  mount -t overlay overlay -o "lowerdir=/,upperdir=$WORK/upper,workdir=$WORK/work" "$WORK/root"
  mount -t proc proc "$WORK/root/proc"
  mount --rbind /dev "$WORK/root/dev"
  mount -t tmpfs -o mode=1777 tmpfs "$WORK/root/tmp"
  install -m 644 "$DEB" "$WORK/root/tmp/"
  install -m 644 "$HERE/demo-station.sh" "$WORK/root/tmp/demo-station.sh"
  install -m 755 "$HERE/package-check.sh" "$WORK/root/tmp/package-check.sh"
  chroot "$WORK/root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    bash /tmp/package-check.sh --in-root "/tmp/$(basename "$DEB")"
  exit $?
fi

# ---- on this machine ----------------------------------------------------------------------
cd "$(dirname "$0")/.."
HERE=$PWD/scripts
if [ "$(id -u)" -ne 0 ]; then
  echo "package-check: 需要 root (挂载命名空间和 overlayfs)；请以 root 运行 scripts/package-check.sh" >&2
  exit 1
fi
if [ $# -ge 1 ]; then
  DEB=$(realpath "$1")
else
  echo "== 构建软件包 (scripts/package.sh)"
  DEB=$(bash scripts/package.sh | tail -n 1)
fi
[ -f "$DEB" ] || { echo "package-check: 没有软件包 $DEB" >&2; exit 1; }
echo "== 软件包 $DEB"
dpkg-deb --info "$DEB" | sed -n 's/^ \(Package\|Version\|Depends\|Recommends\):/   \1:/p'

port69() { ss -Hlunp 'sport = :69' 2>/dev/null; }
before=$(port69)
[ -z "$before" ] && echo "== 本机 UDP 端口 69 空闲" || echo "== 本机 UDP 端口 69 已被占用 (检查前): $before"

WORK=$(mktemp -d /tmp/kelvane-package-check-XXXXXX)
cleanup() { rm -rf "$WORK"; }
trap cleanup EXIT
set +e
unshare --mount --propagation private bash "$HERE/package-check.sh" --in-namespace "$WORK" "$DEB" "$HERE"
code=$?
set -e

# The machine itself is as it was: the package and the user existed only in the overlay.
if dpkg-query -W kelvane-station >/dev/null 2>&1 || id op >/dev/null 2>&1 || [ -e /usr/bin/kelvane-cli ]; then
  echo "== 本机被改动了 (kelvane-station、用户 op 或 /usr/bin/kelvane-cli 出现在本机)" >&2
  code=1
else
  echo "== 本机没有改动 (没有 kelvane-station、用户 op)"
fi
after=$(port69)
if [ -z "$after" ]; then
  echo "== 检查后本机 UDP 端口 69 空闲"
elif [ "$after" != "$before" ]; then
  echo "== 检查后本机 UDP 端口 69 被占用: $after" >&2
  code=1
fi
if [ "$code" -eq 0 ]; then
  echo "== 软件包检查通过: 安装、doctor、无窗口演示、卸载，端口 69 空闲"
else
  echo "== 软件包检查失败" >&2
fi
exit "$code"
