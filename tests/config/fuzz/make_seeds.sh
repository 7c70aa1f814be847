#!/usr/bin/env bash
# Seeds of the data-file fuzzer: each shipped data file behind the byte that selects its reader.
#   make_seeds.sh DATA_DIR OUT_DIR
set -euo pipefail
data=${1:?data folder}
out=${2:?seed folder}
mkdir -p "$out"
i=0
for f in config.json gestures.json events.json mode_controller.json in_air_keyboard.json correction_data.json; do
  { printf "\\x$(printf %02x $i)"; cat "$data/$f"; } >"$out/seed-$f"
  i=$((i + 1))
done
