#!/usr/bin/env bash
# Builds (with clang) and runs the model reader fuzzer: .tflite (default) or IR.
#   tests/nn/fuzz/run_fuzz.sh BUILD_DIR [SECONDS] [tflite|ir]
set -euo pipefail
build=${1:?usage: run_fuzz.sh BUILD_DIR [SECONDS] [tflite|ir]}
seconds=${2:-180}
format=${3:-tflite}
case $format in
  tflite) target=nn_reader_fuzz seeds=nn_fuzz_seeds bin=nn_reader_fuzz_bin dict= ;;
  ir) target=nn_ir_fuzz seeds=nn_ir_fuzz_seeds bin=nn_ir_fuzz_bin dict=$(dirname "$0")/ir.dict ;;
  *) echo "unknown format $format" >&2; exit 2 ;;
esac
cmake --build "$build" --target "$target" "$seeds" -j4
corpus=$build/nn_fuzz_corpus_$format
mkdir -p "$corpus"
"$build/tests/nn/$seeds" "$corpus"
ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 \
  "$build/tests/nn/$bin" "$corpus" ${dict:+-dict="$dict"} -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=4096 \
  -timeout=20 -artifact_prefix="$build/nn_fuzz_${format}_" -print_final_stats=1
