#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Merrowfen needs.
# Idempotent: apt-get skips what is already there. Run as root on Debian 12.
set -euo pipefail

PACKAGES=(
    # build
    build-essential cmake ninja-build pkg-config clang-format clang-tidy
    # the compiler cache every build of the test command shares (scripts/ccache_env.sh)
    ccache
    # the fuzz build: clang with libFuzzer and the sanitizer runtimes, llvm-symbolizer
    # for readable stacks
    clang libclang-rt-14-dev llvm
    # libraries
    nlohmann-json3-dev rapidjson-dev libcurl4-openssl-dev libssl-dev libspdlog-dev libfmt-dev
    libarchive-dev libcli11-dev libayatana-appindicator3-dev libgtk-3-dev libx11-dev
    # tests and benchmarks
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    # the backup tool and the real peers the tests start on 127.0.0.1
    restic openssl python3 python3-aiosmtpd rclone openssh-server openssh-client nginx-light
    xvfb xauth x11-utils xdotool trayer dbus dbus-x11 python3-dbus python3-gi gir1.2-glib-2.0 python3-pil
    procps
    # the system's CA bundle, which libcurl reads (the soak test puts the test CA in its place)
    ca-certificates
    # the configuration's JSON Schema is checked with a real validator
    python3-jsonschema
    # the packages: Debian's package checker, the desktop entry's validator, log rotation
    # with the shipped configuration, and a real systemd for the service test
    lintian desktop-file-utils logrotate systemd util-linux strace
    # a check of the shell scripts of the tests and the packages before a commit
    shellcheck
    # the status file is read back with the Prometheus client's own parser
    python3-prometheus-client
    # the Windows program: the mingw-w64 cross compiler (its posix thread model has
    # std::thread), wine to run it and its tests, and the source packages' build tools
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64
    libz-mingw-w64-dev dpkg-dev make perl
    # the Windows installer: NSIS (makensis with its 64-bit stubs)
    nsis
)

missing=()
for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The interoperability tests need Node.js 20 or newer with npm; the machine image brings
# it, and Debian's own (18) is only a fallback where none is installed.
command -v node >/dev/null 2>&1 || missing+=(nodejs npm)
if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
