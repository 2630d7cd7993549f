#!/usr/bin/env bash
# Whole downloads against the simulated board through a UDP relay on loopback that drops 1%
# and 5% of the datagrams in each direction; each against the loss-free run. Release build.
#   bash scripts/bench-tftp-loss.sh [--runs N] [--board-timeout MS] [--seed S]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD=${KELVANE_BENCH_BUILD:-build/release}
cmake -S . -B "$BUILD" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DKELVANE_TESTS=OFF -DKELVANE_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target bench_tftp_loss
"$BUILD/bench/bench_tftp_loss" "$@"
