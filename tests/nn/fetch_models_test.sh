#!/usr/bin/env bash
# The model fetch refuses a package whose file does not match its checksum and installs nothing; with
# valid files in place it needs no network (npm is kept out of reach).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A fake hands package whose landmark model has the wrong bytes.
mkdir -p "$work/pkg/package"
echo "not the model" >"$work/pkg/package/hand_landmark_full.tflite"
mkdir -p "$work/packages"
tar czf "$work/packages/mediapipe-hands-0.4.1675469240.tgz" -C "$work/pkg" package

set +e
out=$(GESTREL_MODELS_DIR="$work/models" GESTREL_PACKAGES_DIR="$work/packages" "$root/tools/fetch_models.sh" 2>&1)
rc=$?
set -e
echo "$out"
fail() { echo "FAILED: $*" >&2; exit 1; }
[ "$rc" -ne 0 ] || fail "a checksum mismatch was accepted"
grep -q "checksum mismatch for hand_landmark_full.tflite" <<<"$out" || fail "message does not name the file"
grep -q "expected sha256 8c026882" <<<"$out" || fail "message does not give the expected checksum"
[ ! -e "$work/models/hand/hand_landmark_full.tflite" ] || fail "the bad file was installed"

# Offline: every file present and valid, no npm on the PATH.
if [ -d "$root/data/ml_models/hand" ] && [ -d "$root/data/ml_models/body" ]; then
  mkdir -p "$work/valid"
  cp -r "$root/data/ml_models/hand" "$root/data/ml_models/body" "$work/valid/"
  mkdir -p "$work/bin"
  for tool in bash sha256sum cut dirname sed grep mktemp rm cat; do ln -sf "$(command -v $tool)" "$work/bin/$tool"; done
  out=$(PATH="$work/bin" GESTREL_MODELS_DIR="$work/valid" "$root/tools/fetch_models.sh" 2>&1) || fail "offline run failed: $out"
  grep -q "all 8 models present and verified" <<<"$out" || fail "offline run did not verify: $out"
else
  fail "data/ml_models is missing: run tools/fetch_models.sh"
fi
# A damaged carried eye model stops the script with the file named.
mkdir -p "$work/carried"
cp -r "$root/data/ml_models/eye" "$work/carried/"
chmod u+w "$work/carried/eye/gaze-estimation-adas-0002.bin"
printf 'x' | dd of="$work/carried/eye/gaze-estimation-adas-0002.bin" bs=1 seek=100 conv=notrunc status=none
set +e
out=$(GESTREL_CARRIED_DIR="$work/carried" GESTREL_MODELS_DIR="$work/valid" "$root/tools/fetch_models.sh" 2>&1)
rc=$?
set -e
[ "$rc" -ne 0 ] || fail "a damaged carried model was accepted"
grep -q "carried model eye/gaze-estimation-adas-0002.bin is damaged" <<<"$out" || fail "message does not name the damaged file: $out"
echo "PASSED"
