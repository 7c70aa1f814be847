#!/usr/bin/env bash
# Builds the model reader fuzzer with libFuzzer (clang, sanitizers on; the same targets the suite builds
# with a plain main) and runs it: .tflite (default) or IR.
#   tests/nn/fuzz/run_fuzz.sh OUT_DIR [SECONDS] [tflite|ir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
out=${1:?usage: run_fuzz.sh OUT_DIR [SECONDS] [tflite|ir]}
seconds=${2:-180}
format=${3:-tflite}
case $format in
  tflite) target=nn_reader_fuzz_check seeds=nn_fuzz_seeds dict= ;;
  ir) target=nn_ir_fuzz_check seeds=nn_ir_fuzz_seeds dict=$root/tests/nn/fuzz/ir.dict ;;
  *) echo "unknown format $format" >&2; exit 2 ;;
esac
mkdir -p "$out"
out=$(cd "$out" && pwd)
bash "$root/tests/support/libfuzzer_build.sh" "$out/build" "$target" "$seeds"
corpus=$out/corpus_$format
mkdir -p "$corpus"
"$out/build/tests/nn/$seeds" "$corpus"
ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 \
  "$out/build/tests/nn/$target" "$corpus" ${dict:+-dict="$dict"} -max_total_time="$seconds" -max_len=65536 \
  -rss_limit_mb=4096 -timeout=20 -artifact_prefix="$out/nn_fuzz_${format}_" -print_final_stats=1
