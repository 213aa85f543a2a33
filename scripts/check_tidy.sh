#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy: bugprone, performance, the names) over the program's
# sources in the Linux build's compile database (build/dev, configured here if it is
# not): base/, tuf/, app/ and the two mains. A finding fails. Not in it: the *_win32.cpp
# files, which the Windows build compiles with -Wall -Wextra -Werror
# (scripts/test_windows.sh), their names kept to the same rules by review; and the tests,
# whose GoogleTest headers would double the check's time for code that runs only here.
# A file found clean is kept as such in the cache (MERROWFEN_CACHE_DIR, scripts/tidy_cache.py)
# and not checked again until it, a header it includes, its flags or the checks change.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/dev
cache="${MERROWFEN_CACHE_DIR:-/var/cache/merrowfen}/clang-tidy"
[ -f "$build/compile_commands.json" ] || cmake --preset dev >/dev/null
log="$build/clang-tidy.log"
mapfile -t files < <(/usr/bin/python3 scripts/tidy_cache.py pending "$build" "$cache" \
    "^$PWD/merrowfen/(base|tuf|app)/" "^$PWD/merrowfen/[a-z_]+\.cpp\$")
if [ ${#files[@]} -eq 0 ]; then
    echo "clang-tidy: no finding (every file unchanged since it was found clean)"
    exit 0
fi
# run-clang-tidy's arguments are patterns of the database's files; the checkout's paths hold
# no pattern character but the dot.
patterns=()
for f in "${files[@]}"; do patterns+=("^${f//./\\.}\$"); done
if ! run-clang-tidy -quiet -j "$(nproc)" -p "$build" "${patterns[@]}" >"$log" 2>&1; then
    grep -E '(warning|error):' "$log" | sort -u
    echo "clang-tidy found the above; its whole output is in $log" >&2
    exit 1
fi
/usr/bin/python3 scripts/tidy_cache.py keep "$build" "$cache" "${files[@]}"
echo "clang-tidy: no finding ($(grep -c '^clang-tidy' "$log") files checked, the others unchanged)"
