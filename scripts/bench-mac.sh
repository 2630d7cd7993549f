#!/usr/bin/env bash
# Builds the release benchmark of the MAC register and runs it: the register's check of the
# last address of db-large.mdb side by side with `mdb-export db-large.mdb t_macaddr | grep -c`,
# with the ratio of their times and the peak memory of each.
#   scripts/bench-mac.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${KELVANE_BENCH_BUILD:-build/release}
FIXTURES=${KELVANE_FIXTURES_DIR:-$(cd .. && pwd)/shared/fixtures}/mac-register
LOG=$(mktemp)
trap 'rm -f "$LOG"' EXIT
if ! { cmake -S . -B "$BUILD" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DKELVANE_TESTS=OFF &&
       cmake --build "$BUILD" --target bench_mac -j 2; } >"$LOG" 2>&1; then
  cat "$LOG" >&2
  echo "bench-mac: build failed" >&2
  exit 1
fi
"$BUILD/bench/bench_mac" "$FIXTURES" "${1:-7}"
