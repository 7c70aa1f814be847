#!/usr/bin/env bash
# Sets up this machine, builds everything and runs the whole test suite: first the Release build (all
# tests, windowed ones under Xvfb), then a Debug build with AddressSanitizer and UBSan (the headless tests;
# the window toolkits keep allocations to process exit that the leak checker would report).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs" --timeout 600)

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DGESTREL_SANITIZE=ON -DGESTREL_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j"$jobs" --timeout 900 -LE gui)
