#!/usr/bin/env bash
# Times the test command as a new machine meets it: a fresh clone of this checkout's HEAD
# below /tmp, an empty cache folder for the Windows libraries, restic.exe, the compiler
# cache and npm, and the whole command pinned to two CPUs. Prints the table of steps that
# scripts/test.sh prints at its end.
#   bash scripts/time_cold.sh [--warm CACHE_DIR]
# With --warm, CACHE_DIR is kept between runs: the first run fills it (cold), a second one
# gives the warm figure (a fresh clone, the caches of the last run).
#   MERROWFEN_TIME_CPUS   the CPUs the run is pinned to (0,1)
# The Debian packages this machine has installed stay installed: a fresh machine's install
# step takes about two minutes more than it shows here.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
cpus="${MERROWFEN_TIME_CPUS:-0,1}"
cache=""
if [ "${1:-}" = --warm ]; then
    [ -n "${2:-}" ] || { echo "usage: bash scripts/time_cold.sh [--warm CACHE_DIR]" >&2; exit 2; }
    cache="$(realpath -m "$2")"
elif [ $# -gt 0 ]; then
    echo "usage: bash scripts/time_cold.sh [--warm CACHE_DIR]" >&2
    exit 2
fi
run="$(mktemp -d /tmp/merrowfen-time.XXXXXX)"
# Open to every account, as a clone below /tmp is: the packages' test has an account without
# privileges pack the .tar.gz in the build tree.
chmod 0755 "$run"
[ -n "$cache" ] || cache="$run/cache"
mkdir -p "$cache"
git clone -q "$source_dir" "$run/merrowfen"
echo "time_cold: $run/merrowfen, cache $cache, CPUs $cpus" >&2
cd "$run/merrowfen"
status=0
MERROWFEN_CACHE_DIR="$cache" npm_config_cache="$cache/npm" \
    taskset -c "$cpus" bash scripts/test.sh >"$run/test.log" 2>&1 || status=$?
sed -n '/^Steps of scripts\/test.sh/,$p' "$run/test.log"
echo "time_cold: the whole output is in $run/test.log (status $status)" >&2
exit "$status"
