#!/usr/bin/env bash
# Every fuzz entry point of the tree is a gestrel_fuzzer() target (so the suite builds it and gives it a
# seed run), and the libFuzzer scripts build those same targets instead of lists of sources of their own,
# which fall behind the build and stop linking.
#   fuzz_targets_check.sh SOURCE_DIR
set -euo pipefail
root=${1:?source folder}
cd "$root"
status=0
while IFS= read -r file; do
  dir=$(dirname "$file")
  name=$(basename "$file")
  found=0
  for lists in "$dir/CMakeLists.txt" "$(dirname "$dir")/CMakeLists.txt"; do
    [ -f "$lists" ] || continue
    rel=${file#"$(dirname "$lists")"/}
    if grep -E "gestrel_fuzzer\([^)]*SOURCES[^)]*$rel" "$lists" >/dev/null ||
      tr '\n' ' ' <"$lists" | grep -E "gestrel_fuzzer\([^)]*SOURCES[^)]*$rel" >/dev/null; then
      found=1
    fi
  done
  if ((found == 0)); then
    echo "$file defines a fuzz entry point but is no gestrel_fuzzer() target's source" >&2
    status=1
  fi
done < <(grep -rl --include='*.cpp' 'LLVMFuzzerTestOneInput' src tests tools | grep -v 'tests/support/fuzz_seed_main.cpp')
while IFS= read -r script; do
  if grep -E '\.(cpp|cc)\b' "$script" | grep -v '^\s*#' >/dev/null; then
    echo "$script names source files of its own; build the gestrel_fuzzer() target instead (libfuzzer_build.sh)" >&2
    status=1
  fi
  grep -q 'libfuzzer_build.sh' "$script" || {
    echo "$script does not build through tests/support/libfuzzer_build.sh" >&2
    status=1
  }
done < <(find tests -name 'run_fuzz.sh')
exit $status
