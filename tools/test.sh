#!/usr/bin/env bash
# Sets up this machine, checks that includes run down the stack and that the code is formatted, builds
# everything and runs the whole test suite: first the Release build (all tests, windowed ones under
# Xvfb), then a Debug build with AddressSanitizer and UBSan (the headless tests; the window toolkits keep
# allocations to process exit that the leak checker would report; the slowest end-to-end cases skip
# themselves there, where the other sanitizer tests run the same code).
# At the end, passed or not, it prints the machine, each stage's duration and the slowest tests, so a
# report of a failure says what machine it came from.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
logs=$(mktemp -d)

stages=()
stage_start=0
current=""
begin() { current=$1; stage_start=$(date +%s); }
end() { stages+=("$current $(($(date +%s) - stage_start)) s"); current=""; }

summary() {
  local status=$?
  set +e +o pipefail  # a listing cut short by head must not end the report
  [ -n "$current" ] && stages+=("$current $(($(date +%s) - stage_start)) s (stopped here)")
  echo
  echo "[test] machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(nproc) cores," \
    "load average $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "[test] stages: $(IFS=';'; echo "${stages[*]}" | sed 's/;/, /g')"
  for log in "$logs"/*.log; do
    [ -f "$log" ] || continue
    echo "[test] slowest tests ($(basename "$log" .log)):"
    # "  3/70 Test  #5: name ......   Passed   12.34 sec"
    sed -n 's/^ *[0-9]*\/[0-9]* *Test *#[0-9]*: \([^ ]*\) .* \([0-9.]*\) sec$/\2 \1/p' "$log" |
      sort -rn | head -n 10 | awk '{printf "    %8.1f s  %s\n", $1, $2}'
  done
  local passed skipped failed
  passed=$(cat "$logs"/*.log 2>/dev/null | grep -cE '^ *[0-9]+/[0-9]+ *Test *#[0-9]+: .* Passed ' || true)
  skipped=$(cat "$logs"/*.log 2>/dev/null | grep -cE '^ *[0-9]+/[0-9]+ *Test *#[0-9]+: .*\*\*\*(Skipped |Not Run \(Disabled\))' || true)
  failed=$(cat "$logs"/*.log 2>/dev/null | grep -cE '^ *[0-9]+/[0-9]+ *Test *#[0-9]+: ' || true)
  failed=$((failed - passed - skipped))
  ((status == 0 || failed > 0)) || failed=1
  echo "tests: $passed passed, $failed failed, $skipped skipped"
  rm -rf "$logs"
  exit "$status"
}
trap summary EXIT

begin setup
bash tools/setup.sh
end

begin checks
python3 tools/check_layers.py
bash tools/check_format.sh
end

begin "release build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$jobs"
end

begin "release tests"
(cd build && ctest --output-on-failure -j"$jobs" --timeout 600) | tee "$logs/release.log"
end

begin "sanitizer build"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DGESTREL_SANITIZE=ON -DGESTREL_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
end

begin "sanitizer tests"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j"$jobs" --timeout 900 -LE gui) | tee "$logs/sanitizer.log"
end
