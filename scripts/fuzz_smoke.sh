#!/usr/bin/env bash
# Builds the fuzz preset, makes the seed corpora and runs every fuzz target for a
# short while on its seeds: a smoke run that shows the targets build, start and hold
# on known inputs. Each target runs a fixed number of inputs from a fixed random seed,
# so a run is repeatable, and at most FUZZ_SECONDS (default 60), FUZZ_JOBS (2) targets at
# a time. Inputs go up to 256 KiB, past where deeply nested input overflows a recursive
# reader. Anything the runs find is kept in build/fuzz/crashes/ and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
build=build/fuzz
# Inputs per target: about 20 s each on a shared two-core machine.
declare -A runs=([config]=20000 [shell_words]=300000 [tool_line]=10000 [tuf_metadata]=20000
    [release_archive]=3000 [version]=300000)
targets=(config shell_words tool_line tuf_metadata release_archive version)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
bash scripts/fuzz_seeds.sh "$build"

mkdir -p "$build/crashes"
export MERROWFEN_FUZZ_TRUSTED_ROOT="$build/seeds/trusted_root.json"
# One target's run; its counts are fixed, so two at a time (FUZZ_JOBS) run the same inputs.
run_target() {
    local target=$1 inputs=$2 corpus dict=()
    # A fresh corpus each time, apart from a long run's, so the smoke run repeats.
    corpus="$build/smoke-corpus/$target"
    rm -rf "$corpus"
    mkdir -p "$corpus"
    [ -f "merrowfen/fuzz/$target.dict" ] && dict=("-dict=merrowfen/fuzz/$target.dict")
    if ! "$build/merrowfen/fuzz/fuzz_$target" -max_len=262144 -len_control=10 -seed=1 \
        -runs="$inputs" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
        -artifact_prefix="$build/crashes/$target-" \
        "${dict[@]}" "$corpus" "$build/seeds/$target" 2>"$build/fuzz_$target.log"; then
        tail -n 60 "$build/fuzz_$target.log" >&2
        echo "fuzz $target: FAILED" >&2
        return 1
    fi
}
export -f run_target
export build seconds
failed=0
for target in "${targets[@]}"; do printf '%s %s\n' "$target" "${runs[$target]}"; done |
    xargs -P "${FUZZ_JOBS:-2}" -L 1 bash -c 'run_target "$@"' _ || failed=1
for target in "${targets[@]}"; do
    echo "fuzz $target: ${runs[$target]} inputs"
    grep -E '^stat::number_of_executed_units|^#[0-9]+ *DONE' "$build/fuzz_$target.log" || true
done
[ "$failed" = 0 ] || exit 1
echo "fuzz smoke: ok"
