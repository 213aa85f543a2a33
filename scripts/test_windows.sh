#!/usr/bin/env bash
# Builds the Windows program with mingw-w64 and runs its unit tests under wine: a
# private wine prefix, one persistent wineserver for the whole run (without it every
# test pays wine's start-up and CTest waits on the server's pipes), stopped at the end.
# The dependencies come from scripts/build_mingw_deps.sh's cached prefix. Prints the
# build directory's programs for the Linux suite's tests of merrowfen.exe.
set -euo pipefail
cd "$(dirname "$0")/.."

MERROWFEN_MINGW_PREFIX="$(bash scripts/build_mingw_deps.sh | tail -n 1)"
export MERROWFEN_MINGW_PREFIX
# shellcheck source=scripts/wine_env.sh
source scripts/wine_env.sh
wine_start

cmake --preset mingw >/dev/null
cmake --build --preset mingw
ctest --preset mingw -j2
