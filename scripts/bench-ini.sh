#!/usr/bin/env bash
# Builds the release benchmark of download.ini and runs it: the values one download reads
# from a 15 MB download.ini with its settings at the end, one parse for all of them side by
# side with one parse per value.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${KELVANE_BENCH_BUILD:-build/release}
LOG=$(mktemp)
trap 'rm -f "$LOG"' EXIT
if ! { cmake -S . -B "$BUILD" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DKELVANE_TESTS=OFF &&
       cmake --build "$BUILD" --target bench_ini -j 2; } >"$LOG" 2>&1; then
  cat "$LOG" >&2
  echo "bench-ini: build failed" >&2
  exit 1
fi
"$BUILD/bench/bench_ini" "$@"
