#!/usr/bin/env bash
# Builds the release benchmark of the MAC register and runs it: the register's check of the
# last address of db-large.mdb side by side with `mdb-export db-large.mdb t_macaddr | grep -c`,
# with the ratio of their times and the peak memory of each.
#   scripts/bench-mac.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${KELVANE_BENCH_BUILD:-build/release}
FIXTURES=${KELVANE_FIXTURES_DIR:-$(cd .. && pwd)/shared/fixtures}/mac-register
cmake -S . -B "$BUILD" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DKELVANE_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target bench_mac -j 2 >/dev/null
"$BUILD/bench/bench_mac" "$FIXTURES" "${1:-7}"
