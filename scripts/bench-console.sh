#!/usr/bin/env bash
# Builds the release benchmark of the console and runs it offscreen: a burst of log lines
# from a worker thread into the real window, the longest GUI-thread stall and whether every
# line arrived, side by side with a bare text view fed one queued line at a time.
#   scripts/bench-console.sh [LINES] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${KELVANE_BENCH_BUILD:-build/release}
LOG=$(mktemp)
trap 'rm -f "$LOG"' EXIT
if ! { cmake -S . -B "$BUILD" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DKELVANE_TESTS=OFF &&
       cmake --build "$BUILD" --target bench_console -j 2; } >"$LOG" 2>&1; then
  cat "$LOG" >&2
  echo "bench-console: build failed" >&2
  exit 1
fi
QT_QPA_PLATFORM=offscreen "$BUILD/bench/bench_console" "${1:-10000}" "${2:-5}" 2> >(grep -v propagateSizeHints >&2)
