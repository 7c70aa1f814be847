#!/usr/bin/env bash
# The suite's short run of a fuzz target built without libFuzzer: makes the seed folder afresh with
# the seed maker, then runs the target over every seed and its fixed variants.
#   fuzz_seed_run.sh CORPUS MUTATIONS TARGET -- SEED_MAKER [ARGS...]   (the maker gets CORPUS last)
set -euo pipefail
corpus=${1:?corpus folder}
mutations=${2:?mutations per seed}
target=${3:?fuzz target}
[ "${4:-}" = "--" ] || { echo "usage: $0 CORPUS MUTATIONS TARGET -- SEED_MAKER [ARGS...]" >&2; exit 2; }
shift 4
(($# > 0)) || { echo "no seed maker given" >&2; exit 2; }
rm -rf "$corpus"
mkdir -p "$corpus"
"$@" "$corpus"
count=$(find "$corpus" -maxdepth 1 -type f | wc -l)
((count > 0)) || { echo "the seed maker wrote no seeds into $corpus" >&2; exit 1; }
"$target" --mutations="$mutations" "$corpus"
