#!/usr/bin/env bash
# Long fuzz runs: every fuzz target (or those named as arguments) for FUZZ_LONG_SECONDS
# (default 1800) or FUZZ_LONG_RUNS executions (default 10 million), whichever comes first,
# FUZZ_LONG_JOBS at a time (default 2), at the lowest priority. What the runs learn is kept
# outside the checkout, in $MERROWFEN_CACHE_DIR/fuzz (default /var/cache/merrowfen/fuzz):
# corpus/<target>, the seeds with their trusted root (made once, so the metadata corpus
# stays signed under the root it is checked against), logs/<target>.log and
# crashes/<target>-*. Prints executions, coverage, features and corpus size per target;
# fails when a target found anything. Not part of scripts/test.sh: it takes hours.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_LONG_SECONDS:-1800}
runs=${FUZZ_LONG_RUNS:-10000000}
jobs=${FUZZ_LONG_JOBS:-2}
cache=${MERROWFEN_CACHE_DIR:-/var/cache/merrowfen}/fuzz
build=build/fuzz
all_targets=(config shell_words tool_line tuf_metadata release_archive version)
if [ $# -gt 0 ]; then targets=("$@"); else targets=("${all_targets[@]}"); fi

cmake --preset fuzz >/dev/null
nice -n 19 cmake --build --preset fuzz -j3
if [ ! -f "$cache/seeds/trusted_root.json" ]; then
    bash scripts/fuzz_seeds.sh "$build"
    rm -rf "$cache/seeds.new"
    mkdir -p "$cache"
    cp -r "$build/seeds" "$cache/seeds.new"
    mv "$cache/seeds.new" "$cache/seeds"
fi
mkdir -p "$cache/logs" "$cache/crashes"
export MERROWFEN_FUZZ_TRUSTED_ROOT="$cache/seeds/trusted_root.json"

run_target() {
    local target=$1 dict=()
    mkdir -p "$cache/corpus/$target"
    [ -f "merrowfen/fuzz/$target.dict" ] && dict=("-dict=merrowfen/fuzz/$target.dict")
    nice -n 19 "$build/merrowfen/fuzz/fuzz_$target" -max_len=262144 -len_control=10 \
        -runs="$runs" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
        -artifact_prefix="$cache/crashes/$target-" "${dict[@]}" \
        "$cache/corpus/$target" "$cache/seeds/$target" >"$cache/logs/$target.log" 2>&1
}

pids=()
names=()
for target in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    echo "fuzz $target: up to ${seconds} s or ${runs} inputs ($(date -u +%H:%M:%S))"
    run_target "$target" &
    pids+=($!)
    names+=("$target")
done

failed=0
statuses=()
for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then statuses+=(ok); else statuses+=(FOUND); failed=1; fi
done

# One line per target from libFuzzer's own figures: its final statistics and the last
# status line, which carries cov (edges) and ft (features).
printf '\n%-16s %12s %8s %8s %8s %8s  %s\n' target executions seconds cov ft corpus result
for i in "${!names[@]}"; do
    target=${names[$i]}
    log="$cache/logs/$target.log"
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
    last=$(grep -E '^#[0-9]+' "$log" | grep ' cov: ' | tail -n 1)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
    corpus=$(find "$cache/corpus/$target" -type f | wc -l)
    printf '%-16s %12s %8s %8s %8s %8s  %s\n' "$target" "${execs:-?}" "${took:-?}" "${cov:-?}" \
        "${ft:-?}" "$corpus" "${statuses[$i]}"
done
crashes=$(find "$cache/crashes" -type f | wc -l)
echo "finds kept in $cache/crashes: $crashes"
[ "$failed" = 0 ] && [ "$crashes" = 0 ]
