#!/usr/bin/env bash
# Builds the release benchmark and runs it: the built-in TFTP server and tftpd-hpa serve the
# same 12 MiB file with blksize 8192 on loopback to the same client; prints the time ratio.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD=${KELVANE_BENCH_BUILD:-build/release}
cmake -S . -B "$BUILD" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DKELVANE_TESTS=OFF -DKELVANE_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target bench_tftp
"$BUILD/bench/bench_tftp"
