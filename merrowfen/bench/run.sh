#!/usr/bin/env bash
# Builds an optimised program in its own build directory (build/bench) and prints every
# benchmark figure beside its baseline, measured in the same run. Settings are
# environment variables, described at the top of bench.py (BENCH_ROUNDS, BENCH_ONLY, ...).
# Builds run niced and at most two at a time: the machine is shared.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${BENCH_BUILD_DIR:-$root/build/bench}"

bash "$root/scripts/install_deps.sh"
# No tests: the benchmarks need only the program, and its tool is a script.
nice -n 10 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DMERROWFEN_TESTS=OFF >/dev/null
nice -n 10 cmake --build "$build" -j 2 --target merrowfen >/dev/null
exec /usr/bin/python3 "$root/merrowfen/bench/bench.py" \
    --program "$build/merrowfen/merrowfen" --tool "$root/merrowfen/bench/bench_tool.sh"
