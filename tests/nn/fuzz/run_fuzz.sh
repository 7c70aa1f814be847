#!/usr/bin/env bash
# Builds (with clang) and runs the model reader fuzzer.
#   tests/nn/fuzz/run_fuzz.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=${1:?usage: run_fuzz.sh BUILD_DIR [SECONDS]}
seconds=${2:-180}
cmake --build "$build" --target nn_reader_fuzz nn_fuzz_seeds -j8
corpus=$build/nn_fuzz_corpus
mkdir -p "$corpus"
"$build/tests/nn/nn_fuzz_seeds" "$corpus"
ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 \
  "$build/tests/nn/nn_reader_fuzz_bin" "$corpus" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=4096 \
  -timeout=20 -artifact_prefix="$build/nn_fuzz_" -print_final_stats=1
