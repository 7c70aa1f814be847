#!/usr/bin/env bash
# nn_run writes what the reference tool writes: output_K.f32 of the right sizes and outputs.json with
# names and shapes; it reads input files and refuses one of the wrong size.
#   nn_run_test.sh NN_RUN_BINARY MODELS_DIR
set -euo pipefail
bin=$1
model=$2/hand/hand_landmark_lite.tflite
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
[ -f "$model" ] || fail "$model is missing: run tools/fetch_models.sh"

"$bin" "$model" "$work/pattern" --threads 1 >/dev/null
for k in 0 3; do [ "$(stat -c %s "$work/pattern/output_$k.f32")" -eq 252 ] || fail "output_$k.f32 is not 63 floats"; done
for k in 1 2; do [ "$(stat -c %s "$work/pattern/output_$k.f32")" -eq 4 ] || fail "output_$k.f32 is not 1 float"; done
json=$(tr -d ' \n' <"$work/pattern/outputs.json")
grep -q '"name":"Identity_3","shape":\[1,63\],"file":"output_3.f32"' <<<"$json" || fail "outputs.json lacks Identity_3: $json"
grep -q '"inputs":\[{"name":"input_1","shape":\[1,224,224,3\],"file":null}\]' <<<"$json" || fail "outputs.json lacks the input: $json"

# The pattern written to a file as input gives the same outputs.
python3 -c '
import array, sys
a = array.array("f", [(i % 251) / 251 for i in range(224 * 224 * 3)])
open(sys.argv[1], "wb").write(a.tobytes())' "$work/in.f32"
"$bin" "$model" "$work/file" "$work/in.f32" --threads 1 >/dev/null
for k in 0 1 2 3; do cmp -s "$work/pattern/output_$k.f32" "$work/file/output_$k.f32" || fail "output_$k differs between pattern and file"; done

head -c 100 "$work/in.f32" >"$work/short.f32"
set +e
msg=$("$bin" "$model" "$work/bad" "$work/short.f32" 2>&1)
rc=$?
set -e
[ "$rc" -eq 2 ] || fail "a short input file gave exit code $rc"
grep -q "100 bytes, input input_1 needs 602112" <<<"$msg" || fail "unclear message: $msg"
# An IR model: inputs by name or in order give the same outputs.
ir=$2/eye/gaze-estimation-adas-0002.xml
python3 -c '
import array, sys
open(sys.argv[1], "wb").write(array.array("f", [(i * 7) % 255 for i in range(3 * 60 * 60)]).tobytes())
open(sys.argv[2], "wb").write(array.array("f", [(i * 3) % 255 for i in range(3 * 60 * 60)]).tobytes())
open(sys.argv[3], "wb").write(array.array("f", [10, -5, 2]).tobytes())' "$work/left.f32" "$work/right.f32" "$work/pose.f32"
"$bin" "$ir" "$work/ir_order" "$work/left.f32" "$work/right.f32" "$work/pose.f32" --threads 1 >/dev/null
"$bin" "$ir" "$work/ir_named" head_pose_angles="$work/pose.f32" "$work/left.f32" right_eye_image="$work/right.f32" --threads 1 >/dev/null
[ "$(stat -c %s "$work/ir_order/output_0.f32")" -eq 12 ] || fail "gaze_vector is not 3 floats"
cmp -s "$work/ir_order/output_0.f32" "$work/ir_named/output_0.f32" || fail "named inputs give other outputs than ordered ones"
"$bin" "$ir" "$work/ir_swapped" "$work/right.f32" "$work/left.f32" "$work/pose.f32" --threads 1 >/dev/null
! cmp -s "$work/ir_order/output_0.f32" "$work/ir_swapped/output_0.f32" || fail "swapping the eyes changed nothing"
json=$(tr -d ' \n' <"$work/ir_named/outputs.json")
grep -q '"name":"gaze_vector","shape":\[1,3\],"file":"output_0.f32"' <<<"$json" || fail "outputs.json lacks gaze_vector: $json"
grep -q '"name":"head_pose_angles","shape":\[1,3\],"file":"'"$work"'/pose.f32"' <<<"$json" || fail "named input not reported: $json"
# --unused leaves that output at zero and the others as they were; --no-block-fusion runs the
# blocks step by step with the same results (to rounding); an output name the model lacks is refused.
"$bin" "$model" "$work/unused" --threads 1 --unused Identity_1 >/dev/null
for k in 0 2 3; do cmp -s "$work/pattern/output_$k.f32" "$work/unused/output_$k.f32" || fail "output_$k changed when Identity_1 is unused"; done
[ "$(od -An -tf4 "$work/unused/output_1.f32" | tr -d ' ')" = 0 ] || fail "unused output_1 is not zero"
"$bin" "$model" "$work/apart" --threads 1 --no-block-fusion >/dev/null
for k in 0 1 2 3; do
  python3 -c '
import array, sys
a, b = (array.array("f", open(f, "rb").read()) for f in sys.argv[1:3])
sys.exit(0 if len(a) == len(b) and all(abs(x - y) <= 1e-4 * max(1, abs(x)) for x, y in zip(a, b)) else 1)' \
    "$work/pattern/output_$k.f32" "$work/apart/output_$k.f32" || fail "output_$k differs with --no-block-fusion"
done
set +e
msg=$("$bin" "$model" "$work/bad" --unused no_such_output 2>&1)
rc=$?
set -e
[ "$rc" -eq 1 ] && grep -q "no_such_output" <<<"$msg" || fail "an unknown --unused name gave exit code $rc: $msg"
echo PASSED
