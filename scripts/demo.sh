#!/usr/bin/env bash
# The main job, shown end to end: builds the station, sets up a demo station folder
# (download.ini with one plan, images of realistic sizes) and starts the simulated board on a
# pseudo-terminal. With a display ($DISPLAY or $WAYLAND_DISPLAY) it opens the operator's
# window on that station; without one it runs the life of a blank board with kelvane-cli:
# the first-stage loader through the boot ROM, a power cycle, then the whole download. Then
# it shows that the simulated flash and saved environment hold what was sent. Leaves no
# process running.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/build.sh
BIN=build/release
CLI=$BIN/src/cli/kelvane-cli
WINDOW=$BIN/src/gui/kelvane
. scripts/demo-station.sh

station_pid=""
# The station first (SIGTERM is its stop command, it then leaves the board alone), then the board.
cleanup() {
  stop_pid "$station_pid"
  station_pid=""
  stop_pid "$sim_pid"
  sim_pid=""
}
trap cleanup EXIT
# Ctrl-C, a closed terminal or a kill: leave through the EXIT trap, so nothing stays behind.
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

headless=1
if { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; } && [ -x "$WINDOW" ]; then
  headless=0
fi
# Without a window the board starts blank, in its boot ROM, and gets its loader first.
SIM_ARGS=""
[ "$headless" -eq 1 ] && SIM_ARGS="--boot-rom"
demo_station

if [ "$headless" -eq 1 ]; then
  "$SIM" applets "$STATION" > /dev/null
  echo "== kelvane-cli loader (空白板: 经 boot ROM 写入 loader.bin)"
  KELVANE_HOME=$STATION "$CLI" loader &
  station_pid=$!
  set +e
  wait "$station_pid"
  code=$?
  set -e
  station_pid=""
  if [ "$code" -ne 0 ] || ! "$SIM" flash-cmp --state "$BOARD" --nand-header "$STATION/bin/loader.bin"; then
    echo "== 演示失败: Loader 下载没有完成 (文件留在 $DEMO)" >&2
    exit 1
  fi
  echo "== NAND 0 处是启动头和 loader.bin；给模拟板重新上电"
  kill -USR1 "$sim_pid"
fi

# In the background and waited for, so that the EXIT trap knows its pid whatever happens.
if [ "$headless" -eq 0 ]; then
  echo "== kelvane: 在窗口中选择 操作 -> 开始下载(D)，在\"下载项目\"中按\"开始\"；下载完成后关闭窗口"
  KELVANE_HOME=$STATION KELVANE_TFTP_PORT=$port "$WINDOW" &
else
  echo "== kelvane-cli download (没有图形显示，无窗口演示)"
  KELVANE_HOME=$STATION KELVANE_TFTP_PORT=$port "$CLI" download &
fi
station_pid=$!
set +e
wait "$station_pid"
code=$?
set -e
station_pid=""
echo "== 退出码 $code"

demo_compare
cleanup
if [ "$code" -eq 0 ] && [ "$ok" -eq 1 ]; then
  echo "== 演示成功：整板下载完成，flash 和环境变量与发送的一致 (文件留在 $DEMO)"
  exit 0
fi
echo "== 演示失败 (文件留在 $DEMO)" >&2
exit 1
