#!/usr/bin/env bash
# Takes docs/window.png: the operator's window in the middle of a download against the
# simulated board, under Xvfb (a virtual X display; no screen needed). The window is driven
# from the keyboard: 操作(O) -> 开始下载(D), then "开始" in the item dialog.
#   scripts/screenshot.sh [OUTPUT.png]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--inside-xvfb" ]; then
  INSIDE=1
else
  INSIDE=0
  OUT=${1:-docs/window.png}
  BIN=${KELVANE_BUILD:-build/release}
fi
. scripts/demo-station.sh

# Runs inside Xvfb: the window, the commands, the picture.
shoot() {
  window_pid=""
  trap 'stop_pid "$window_pid"' EXIT
  KELVANE_HOME=$STATION KELVANE_TFTP_PORT=$port QT_QPA_PLATFORM=xcb "$BIN/src/gui/kelvane" 2>/dev/null &
  window_pid=$!
  wid=$(timeout 20 xdotool search --sync --name '^Kelvane V2$' | head -1)
  xdotool windowfocus --sync "$wid"
  sleep 0.5
  xdotool key --clearmodifiers alt+o
  sleep 0.3
  xdotool key d
  dialog=$(timeout 10 xdotool search --sync --name '^下载项目$' | head -1)
  xdotool windowfocus --sync "$dialog"
  xdotool key Return
  # The file system image (12 MiB) takes several seconds: the picture is taken while it goes.
  sleep "${KELVANE_SHOT_AFTER:-5}"
  mkdir -p "$(dirname "$OUT")"
  xwd -id "$wid" -silent | xwdtopnm 2>/dev/null | pnmtopng > "$OUT"
}
if [ "$INSIDE" = 1 ]; then
  shoot
  exit 0
fi

bash scripts/setup.sh
cmake -S . -B "$BIN" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DKELVANE_TESTS=OFF >/dev/null
cmake --build "$BIN" --target kelvane rtu-sim -j 2 >/dev/null

cleanup() {
  stop_pid "$sim_pid"
  sim_pid=""
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

demo_station >/dev/null

export STATION port BIN OUT
xvfb-run -a -s "-screen 0 1024x768x24" bash scripts/screenshot.sh --inside-xvfb
echo "== $OUT"
