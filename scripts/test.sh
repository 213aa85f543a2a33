#!/usr/bin/env bash
# Installs what is needed and runs every check and test once: the layer, catch-site,
# format, shell and clang-tidy checks; the Windows program and its unit tests under wine;
# the whole suite under ASan+UBSan (with the tests of merrowfen.exe under wine); the
# threaded parts under TSan; the demo; the Linux packages (the .deb's service in a real
# systemd) beside a short run of every fuzz target; the Windows packages. Prints each step's
# time at the end and, when one fails, which.
# Idempotent; run as root on Debian 12. The Windows dependencies and restic.exe are built once into
# /var/cache/merrowfen (MERROWFEN_CACHE_DIR) and reused; the compiler cache and clang-tidy's
# clean files are kept there too (scripts/ccache_env.sh, scripts/check_tidy.sh), so a run
# compiles only what changed since the last, in whatever clone. scripts/time_cold.sh times it.
set -euo pipefail
cd "$(dirname "$0")/.."

step_names=()
step_seconds=()
current_step=""
current_start=0

print_times() {
    local status=$? i total=0
    echo
    echo "Steps of scripts/test.sh (seconds):"
    for i in "${!step_names[@]}"; do
        printf '  %6d  %s\n' "${step_seconds[$i]}" "${step_names[$i]}"
        total=$((total + step_seconds[i]))
    done
    if [ -n "$current_step" ]; then
        printf '  %6d  %s  <- FAILED (status %d)\n' "$(($(date +%s) - current_start))" "$current_step" "$status"
        echo "scripts/test.sh: the step \"$current_step\" failed." >&2
    else
        printf '  %6d  all steps\n' "$total"
    fi
}
trap print_times EXIT

# Runs one step in this shell (so its exports reach the next) and records its time.
step() {
    current_step=$1
    shift
    current_start=$(date +%s)
    "$@"
    step_names+=("$current_step")
    step_seconds+=("$(($(date +%s) - current_start))")
    current_step=""
}

checks() {
    bash scripts/check_layers.sh
    bash scripts/check_architecture.sh
    bash scripts/check_format.sh
    bash scripts/check_shell.sh
}

# The independent TUF implementation the interoperability tests run, as pinned.
interop_peer() {
    (cd merrowfen/tests/interop && npm ci --no-audit --no-fund --loglevel=error)
}

# The cached Windows dependencies and restic.exe, for the Linux suite's tests of merrowfen.exe.
windows_tools() {
    MERROWFEN_MINGW_PREFIX="$(bash scripts/build_mingw_deps.sh | tail -n 1)"
    MERROWFEN_RESTIC_EXE="$(bash scripts/build_restic_windows.sh | tail -n 1)"
    export MERROWFEN_MINGW_PREFIX MERROWFEN_RESTIC_EXE
}

# Every configuration builds once: ASan+UBSan is the build the suite runs in, TSan only its
# tests, and dev only the program and the repository tool the demo and the packages' test
# use (its compile database is clang-tidy's).
builds() {
    cmake --preset asan >/dev/null
    cmake --build --preset asan
    cmake --preset tsan >/dev/null
    cmake --build --preset tsan --target merrowfen_threaded_tests
    cmake --preset dev >/dev/null
    cmake --build --preset dev --target merrowfen merrowfen-repo
}

# The tests of merrowfen.exe under wine check the Windows program, not the Linux code the
# sanitizers watch; they run one at a time after the rest: wine under a loaded machine once
# failed a self-update's new program at its desktop and its first CreateProcess.
WINDOWS_PROGRAM_TESTS='^Windows(Program|Mail|SelfUpdate|Service)\.'
suite() {
    ctest --preset asan -j2 -E "$WINDOWS_PROGRAM_TESTS"
}
windows_program_tests() {
    ctest --preset asan -R "$WINDOWS_PROGRAM_TESTS"
}
# The scheduler, the child processes and their stop, the start-up, the overdue alarm's thread
# and the tray status's refresh (its model only: GTK and GLib are not TSan's to judge).
# Its build holds only the files of these tests (merrowfen/tests/CMakeLists.txt): a test of
# them in a file it does not compile would go unjudged, so the two lists are compared first.
THREADED_TESTS='Scheduler|Process|Driver|OverdueAlarm|TrayStatus\.'
threaded_test_names() {
    ctest --preset "$1" -N -R "$THREADED_TESTS" | grep -E '^ *Test +#' | sed 's/.*: //' | sort
}
threaded_parts() {
    local all threaded
    all="$(threaded_test_names asan)"
    threaded="$(threaded_test_names tsan)"
    if [ "$all" != "$threaded" ]; then
        echo "the TSan build lacks threaded tests; add their files to MERROWFEN_THREADED_TESTS:" >&2
        comm -23 <(echo "$all") <(echo "$threaded") >&2
        return 1
    fi
    ctest --preset tsan -j2 -R "$THREADED_TESTS"
}

step "install what is needed" bash scripts/install_deps.sh
# shellcheck source=scripts/ccache_env.sh
source scripts/ccache_env.sh
step "layer, catch-site, format and shell checks" checks
step "the TUF peer of the interoperability tests" interop_peer
step "the Windows program and its unit tests under wine" bash scripts/test_windows.sh
step "the Windows dependencies and restic.exe" windows_tools
step "builds: ASan+UBSan, TSan, dev" builds
step "clang-tidy" bash scripts/check_tidy.sh
step "the suite under ASan+UBSan" suite
step "the tests of merrowfen.exe under wine" windows_program_tests
step "the threaded parts under TSan" threaded_parts
# The demo of README.md, run headless for a moment and stopped as Ctrl-C would.
step "the demo" /usr/bin/python3 scripts/test_demo.py
# The Linux packages (lintian, and the .deb's service in a real systemd, updating itself) mostly
# wait for the service and its update server, so every fuzz target is built with clang and run
# briefly on its seeds beside them. The Windows installer's test comes after, alone (wine, as
# above).
linux_packages_beside_fuzz() {
    local fuzz status=0
    bash scripts/fuzz_smoke.sh >build/fuzz-smoke.log 2>&1 &
    fuzz=$!
    bash scripts/test_packages.sh linux || status=$?
    wait "$fuzz" || status=$?
    echo "== the fuzz smoke"
    cat build/fuzz-smoke.log
    return "$status"
}
step "the Linux packages, beside the fuzz smoke" linux_packages_beside_fuzz
step "the Windows packages" bash scripts/test_packages.sh windows
