#!/usr/bin/env bash
# Every tool that writes results exits non-zero, saying so, when its output cannot be written (standard
# output on /dev/full, the device of a full disk); the same runs with output to /dev/null exit 0.
#   write_failure_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAILED: $*" >&2; failed=1; }

# name|command (run in the shell; stdout is redirected by the test)
cases=(
  "nn_run|$build/tools/nn_run/nn_run $src/data/ml_models/hand/hand_landmark_lite.tflite $work/nn --threads 1"
  "data_probe|$build/tools/data_probe/data_probe --data $src/data --list"
  "speech_scores|$build/tools/speech_scores/speech_scores $work/phrases.txt $src/tests/fixtures/speech/espeak_nose_mouse_22050.wav"
  "clip_tool|$build/tools/clip_tool/clip_tool sheet $src/tests/fixtures/hand/asl_no_index_middle_tap_thumb_640x480.mkv $work/sheet.png --every 30 --height 60"
)
printf 'nose\nmouse\n' >"$work/phrases.txt"
for entry in "${cases[@]}"; do
  name=${entry%%|*}
  command=${entry#*|}
  if [ "$name" = nn_run ] && [ ! -f "$src/data/ml_models/hand/hand_landmark_lite.tflite" ]; then
    echo "skipped $name: run tools/fetch_models.sh first"
    continue
  fi
  timeout 300 bash -c "$command" >/dev/null 2>"$work/$name.ok.err"
  rc=$?
  [ "$rc" -eq 0 ] || { fail "$name exits $rc with its output to /dev/null: $(tail -n 3 "$work/$name.ok.err")"; continue; }
  timeout 300 bash -c "$command" >/dev/full 2>"$work/$name.err"
  rc=$?
  if [ "$rc" -eq 0 ]; then
    fail "$name exits 0 with its output on a full disk"
  elif ! grep -q "$name: cannot write the output: No space left on device" "$work/$name.err"; then
    fail "$name (exit $rc) does not say why: $(tail -n 3 "$work/$name.err")"
  else
    echo "ok $name: exit $rc, $(grep -m1 'cannot write the output' "$work/$name.err")"
  fi
done
exit $failed
