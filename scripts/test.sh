#!/usr/bin/env bash
# Installs what is needed, checks the layer rule and the format, builds and runs every
# test: the Windows program and its unit tests under wine, then the whole suite under
# ASan+UBSan, the threaded parts under TSan, the whole suite again in the dev build (with
# the tests of merrowfen.exe under wine), the demo, the packages (the .deb's service in a
# real systemd), then a short run of every fuzz target.
# Idempotent; run as root on Debian 12. The Windows dependencies and restic.exe are built once into
# /var/cache/merrowfen (MERROWFEN_CACHE_DIR) and reused.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install_deps.sh
bash scripts/check_layers.sh
bash scripts/check_architecture.sh
bash scripts/check_format.sh
# The independent TUF implementation the interoperability tests run, as pinned.
(cd merrowfen/tests/interop && npm ci --no-audit --no-fund --loglevel=error)

# The Windows program first: the Linux suite's tests of merrowfen.exe use its build.
bash scripts/test_windows.sh
MERROWFEN_MINGW_PREFIX="$(bash scripts/build_mingw_deps.sh | tail -n 1)"
MERROWFEN_RESTIC_EXE="$(bash scripts/build_restic_windows.sh | tail -n 1)"
export MERROWFEN_MINGW_PREFIX MERROWFEN_RESTIC_EXE

for preset in dev asan; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
done
cmake --preset tsan >/dev/null
cmake --build --preset tsan --target merrowfen_tests

# The tests of merrowfen.exe under wine check the Windows program, not the Linux code the
# sanitizers watch: they run once, in the dev pass below.
ctest --preset asan -j2 -E '^Windows(Program|Mail|SelfUpdate)\.'
# The threaded parts under TSan: the scheduler, the child processes and their stop, the
# overdue alarm's thread.
ctest --preset tsan -j2 -R 'Scheduler|Process|Driver|OverdueAlarm'
ctest --preset dev -j2 -E '^Windows(Program|Mail|SelfUpdate)\.'
# The tests of merrowfen.exe one at a time: wine under a loaded machine once failed a
# self-update's new program at its desktop and its first CreateProcess.
ctest --preset dev -R '^Windows(Program|Mail|SelfUpdate)\.'
# The demo of README.md, run headless for a moment and stopped as Ctrl-C would.
/usr/bin/python3 scripts/test_demo.py
# The packages: lintian, and the .deb's service in a real systemd, updating itself.
bash scripts/test_packages.sh
# Every fuzz target built with clang and run briefly on its seeds.
bash scripts/fuzz_smoke.sh
