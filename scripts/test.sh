#!/usr/bin/env bash
# Sets up, builds and runs every test of the station: all tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, the threaded ones again under ThreadSanitizer, and the fuzz
# targets for a bounded time; the benchmarks are built, not run. Exits non-zero when anything
# fails. With CI=true a test whose prerequisite is missing (a tool, root) fails instead of
# being skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

JOBS=$(nproc)
configure() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -Wno-dev -DKELVANE_BENCH=OFF "$@" >/dev/null
}

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
# The benchmarks are built here too (never run by this script), so that none rots unseen.
configure build/asan -DCMAKE_BUILD_TYPE=Debug -DKELVANE_SANITIZE=address -DKELVANE_BENCH=ON
cmake --build build/asan -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure --no-tests=error -j "$JOBS"

echo "== ThreadSanitizer (tests labelled threads)"
configure build/tsan -DCMAKE_BUILD_TYPE=Debug -DKELVANE_SANITIZE=thread
cmake --build build/tsan -j "$JOBS"
# ThreadSanitizer of GCC 12 cannot map its shadow with the kernel's high mmap randomisation:
# run without address-space randomisation.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  setarch "$(uname -m)" -R ctest --test-dir build/tsan --output-on-failure --no-tests=error -j "$JOBS" -L threads

if [ -f tests/fuzz/CMakeLists.txt ]; then
  echo "== Fuzz targets (libFuzzer, bounded)"
  cmake -S . -B build/fuzz -G Ninja -Wno-dev -DKELVANE_BENCH=OFF -DKELVANE_TESTS=ON -DKELVANE_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug >/dev/null
  cmake --build build/fuzz -j "$JOBS" --target fuzz_all
  ctest --test-dir build/fuzz --output-on-failure --no-tests=error -L fuzz
fi
