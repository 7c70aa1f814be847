#!/usr/bin/env bash
# Builds the data-file reader fuzzer with libFuzzer (clang, sanitizers on; the same target the suite
# builds with a plain main) and runs it, seeded with the shipped files.
#   tests/config/fuzz/run_fuzz.sh OUT_DIR [SECONDS] [JOBS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
out=${1:?usage: run_fuzz.sh OUT_DIR [SECONDS] [JOBS]}
seconds=${2:-300}
jobs=${3:-1}
mkdir -p "$out/corpus"
out=$(cd "$out" && pwd)
bash "$root/tests/support/libfuzzer_build.sh" "$out/build" data_files_fuzz_check
bash "$root/tests/config/fuzz/make_seeds.sh" "$root/data" "$out/corpus"
cd "$out"
GESTREL_FUZZ_DATA="$root/data" ASAN_OPTIONS=detect_leaks=1 \
  "$out/build/tests/config/data_files_fuzz_check" corpus -max_total_time="$seconds" -max_len=200000 \
  -rss_limit_mb=2048 -timeout=10 -jobs="$jobs" -workers="$jobs" -artifact_prefix="$out/crash-" -print_final_stats=1
