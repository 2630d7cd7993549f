#!/usr/bin/env bash
# Builds the release benchmark of the records and runs it: `kelvane-cli records --mac` over a
# year of rows (100,000 by default) side by side with `grep -c` on the same files.
#   scripts/bench-records.sh [ROUNDS] [ROWS]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${KELVANE_BENCH_BUILD:-build/release}
LOG=$(mktemp)
trap 'rm -f "$LOG"' EXIT
if ! { cmake -S . -B "$BUILD" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DKELVANE_TESTS=OFF &&
       cmake --build "$BUILD" --target bench_records kelvane-cli -j 2; } >"$LOG" 2>&1; then
  cat "$LOG" >&2
  echo "bench-records: build failed" >&2
  exit 1
fi
"$BUILD/bench/bench_records" "${1:-5}" "${2:-100000}"
