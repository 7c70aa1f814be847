#!/usr/bin/env bash
# Builds (with clang, sanitizers on) and runs the data-file reader fuzzer, seeded with the shipped files.
#   tests/config/fuzz/run_fuzz.sh OUT_DIR [SECONDS] [JOBS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
out=${1:?usage: run_fuzz.sh OUT_DIR [SECONDS] [JOBS]}
seconds=${2:-300}
jobs=${3:-1}
mkdir -p "$out/corpus"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" "$root/tests/config/fuzz/data_files_fuzz.cpp" \
  "$root"/src/config/json_editors/*.cpp "$root"/src/config/{config,checked_value,paths,logger,utils,body_settings}.cpp \
  "$root"/src/gesture_event_handlers/{keyboard_loader,keyboard_settings,correction_mode,key_senders}.cpp \
  "$root"/src/platform/*.cpp $(pkg-config --cflags --libs x11 xtst xrandr xft) \
  $(pkg-config --cflags --libs libpcre2-8) -lpthread -o "$out/data_files_fuzz"
bash "$root/tests/config/fuzz/make_seeds.sh" "$root/data" "$out/corpus"
cd "$out"
GESTREL_FUZZ_DATA="$root/data" ASAN_OPTIONS=detect_leaks=1 \
  ./data_files_fuzz corpus -max_total_time="$seconds" -max_len=200000 -rss_limit_mb=2048 -timeout=10 \
  -jobs="$jobs" -workers="$jobs" -artifact_prefix="$out/crash-" -print_final_stats=1
