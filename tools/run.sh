#!/usr/bin/env bash
# Sets up this machine, builds the program (Release) and starts it from the repository root.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target gestrel
exec ./build/app/gestrel
