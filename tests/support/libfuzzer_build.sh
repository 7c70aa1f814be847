#!/usr/bin/env bash
# Configures (once) and builds a libFuzzer build of the project with clang: the fuzz targets of
# gestrel_fuzzer() get libFuzzer's main, every library its coverage and the sanitizers, from the same
# CMake targets as the normal build, so that no list of sources can fall behind it.
#   libfuzzer_build.sh BUILD_DIR TARGET...
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?usage: libfuzzer_build.sh BUILD_DIR TARGET...}
shift
(($# > 0)) || { echo "no target given" >&2; exit 2; }
command -v clang++ >/dev/null || { echo "libFuzzer needs clang (Debian package clang)" >&2; exit 1; }
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_COMPILER=clang -DGESTREL_LIBFUZZER=ON -DGESTREL_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
fi
cmake --build "$build" --target "$@" -j "${GESTREL_FUZZ_BUILD_JOBS:-4}"
