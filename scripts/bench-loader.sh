#!/usr/bin/env bash
# The loader job over a UART paced at 115200 baud (rtu-sim's boot ROM) against the wire's lower
# bound: the bytes the job must send, at 115200 baud. Release build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
build/release/bench/bench_loader "$@"
