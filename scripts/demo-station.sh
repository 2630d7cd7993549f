# Shared by scripts/demo.sh and scripts/screenshot.sh (sourced, not run): a demo station folder
# (download.ini with one plan, images of realistic sizes) and the simulated board on a
# pseudo-terminal, its TFTP client fetching from the station on a free loopback port.
# Needs BIN (the build folder); SIM_ARGS may add options of the board (--boot-rom: a blank
# board that waits in its boot ROM). Sets DEMO, STATION, BOARD, port, sim_pid.

sim_pid=""
# Ends a process this script started, by its pid, and waits for it.
stop_pid() {
  if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}

demo_station() {
  SIM=$BIN/tools/rtu-sim/rtu-sim
  DEMO=$(mktemp -d /tmp/kelvane-demo-XXXXXX)
  STATION=$DEMO/station
  BOARD=$DEMO/board
  mkdir -p "$STATION/bin" "$BOARD"
  echo "== 演示目录: $DEMO"
  head -c $((20 * 1024))        /dev/urandom > "$STATION/bin/flashboot.bin"
  head -c $((300 * 1024))       /dev/urandom > "$STATION/bin/u-boot.bin"
  head -c $((23 * 1024 * 1024 / 10)) /dev/urandom > "$STATION/bin/zImage"
  head -c $((12 * 1024 * 1024)) /dev/urandom > "$STATION/bin/target.img"
  head -c $((64 * 1024))        /dev/urandom > "$STATION/bin/loader.bin"
  ls -l "$STATION/bin"

  # A free unprivileged UDP port for the station's TFTP server (port 69 would need root).
  port=""
  for _ in $(seq 1 50); do
    candidate=$((20000 + RANDOM % 30000))
    if ! ss -Hlun "sport = :$candidate" 2>/dev/null | grep -q .; then
      port=$candidate
      break
    fi
  done
  [ -n "$port" ] || { echo "找不到空闲的 UDP 端口" >&2; return 1; }

  # shellcheck disable=SC2086 # SIM_ARGS is a list of options
  "$SIM" --state "$BOARD" --tftp-port "$port" --link "$DEMO/ttyRTU" ${SIM_ARGS:-} > "$DEMO/rtu-sim.out" 2> "$DEMO/rtu-sim.err" &
  sim_pid=$!
  for _ in $(seq 1 100); do
    [ -e "$DEMO/ttyRTU" ] && break
    kill -0 "$sim_pid" 2>/dev/null || { cat "$DEMO/rtu-sim.err" >&2; return 1; }
    sleep 0.1
  done
  [ -e "$DEMO/ttyRTU" ] || { echo "rtu-sim 没有启动" >&2; return 1; }
  echo "== 模拟板: pid $sim_pid, 串口 $DEMO/ttyRTU -> $(cat "$DEMO/rtu-sim.out"), TFTP 端口 $port"

  cat > "$STATION/download.ini" <<INI
[Serial]
Port=$DEMO/ttyRTU
[Net]
PCIP=127.0.0.1
RTUIP=127.0.0.1
[Common]
select=0
plan0=demo
[demo]
loader.bin=\\bin\\loader.bin
flashboot.bin=\\bin\\flashboot.bin
u-boot.bin=\\bin\\u-boot.bin
zImage=\\bin\\zImage
target.img=\\bin\\target.img
test.bin=\\bin\\test.bin
mac0=02:4b:56:00:00:01
mac1=02:4b:56:00:00:02
bootargs=console=ttyS0,115200 root=/dev/mtdblock3 rootfstype=jffs2
desc=demo
INI
}

# Compares the simulated NOR flash with the images and prints the saved environment; sets ok.
demo_compare() {
  echo "== 模拟板的 NOR flash 与下载的文件比较"
  ok=1
  for entry in 0x10000000:flashboot.bin 0x10020000:u-boot.bin 0x10100000:zImage 0x10400000:target.img; do
    addr=${entry%%:*}
    file=${entry#*:}
    if "$SIM" flash-cmp --state "$BOARD" --nor "$addr" "$STATION/bin/$file"; then
      echo "   $addr  $file  相同"
    else
      echo "   $addr  $file  不同" >&2
      ok=0
    fi
  done
  echo "== 模拟板保存的环境变量"
  "$SIM" env --state "$BOARD" || ok=0
}
