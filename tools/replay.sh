#!/usr/bin/env bash
# Runs the whole program on a recorded video or image folder with the recording desktop and prints one
# JSON line per frame and a summary (see tools/README.md). Builds the program when it is missing:
#   tools/replay.sh --video FILE [--data DIR] [--mode NAME] [--realtime] [--view hidden|headless|window]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${GESTREL_BUILD_DIR:-$root/build}
bin=$build/tools/replay/replay
if [ ! -x "$bin" ]; then
  for candidate in "$root"/build*/tools/replay/replay; do
    [ -x "$candidate" ] && { bin=$candidate; break; }
  done
fi
if [ ! -x "$bin" ]; then
  echo "[replay] building replay in $build" >&2
  [ -f "$build/build.ninja" ] || [ -f "$build/Makefile" ] ||
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
  cmake --build "$build" --target replay -j8 >&2
fi
exec "$bin" "$@"
