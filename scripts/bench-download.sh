#!/usr/bin/env bash
# Where the time of a whole download goes (pacing pauses, TFTP fetches, board work, the
# station's own overhead), against the simulated board. Release build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
build/release/bench/bench_download "$@"
