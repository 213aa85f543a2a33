#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy: bugprone, performance, the names) over the program's
# sources in the Linux build's compile database (build/dev, configured here if it is
# not): base/, tuf/, app/ and the two mains. A finding fails. Not in it: the *_win32.cpp
# files, which the Windows build compiles with -Wall -Wextra -Werror
# (scripts/test_windows.sh), their names kept to the same rules by review; and the tests,
# whose GoogleTest headers would double the check's time for code that runs only here.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/dev
[ -f "$build/compile_commands.json" ] || cmake --preset dev >/dev/null
log="$build/clang-tidy.log"
# run-clang-tidy's arguments are patterns of the database's files.
if ! run-clang-tidy -quiet -j "$(nproc)" -p "$build" \
    "^$PWD/merrowfen/(base|tuf|app)/" "^$PWD/merrowfen/[a-z_]+\.cpp\$" >"$log" 2>&1; then
    grep -E '(warning|error):' "$log" | sort -u
    echo "clang-tidy found the above; its whole output is in $log" >&2
    exit 1
fi
echo "clang-tidy: no finding ($(grep -c '^clang-tidy' "$log") files)"
