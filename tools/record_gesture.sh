#!/usr/bin/env bash
# Records a custom hand gesture from a video into the data folder (see tools/README.md). Builds the
# program when it is missing:
#   tools/record_gesture.sh --video FILE --name NAME --phrase PHRASE --action ACTION [--hand Right] [--focus index_tip]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${GESTREL_BUILD_DIR:-$root/build}
bin=$build/tools/record_gesture/record_gesture
if [ ! -x "$bin" ]; then
  echo "[record] building record_gesture in $build" >&2
  [ -f "$build/build.ninja" ] || [ -f "$build/Makefile" ] ||
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
  cmake --build "$build" --target record_gesture -j8 >&2
fi
exec "$bin" --data "${GESTREL_DATA_DIR:-$root/data}" "$@"
