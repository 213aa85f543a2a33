#!/usr/bin/env bash
# Builds the packages of the packaged program and tests them as a user gets them: the
# .deb passes lintian with no error, the .tar.gz holds the same files, all root's and no
# entry for a directory of the system's, even when an account without privileges packs it,
# and the .deb, installed into a real systemd that runs in private namespaces on a
# throw-away copy of the machine, runs the service, which updates itself from 4.0 to 4.1
# over an update server of the test's own (nginx on 127.0.0.1) and takes a 4.2 that does
# not start out again. The shipped log rotation
# is run by the real logrotate on scratch installations as well. With
# MERROWFEN_MINGW_PREFIX set, the Windows program's .zip is built and its contents checked,
# and its installer is run under wine in both forms, the service backing up and updating
# itself from an update server of that test's own.
# Needs the dev build (merrowfen-repo) and root; run by scripts/test.sh.
#   bash scripts/test_packages.sh [linux|windows]   only the Linux or the Windows packages
set -euo pipefail
cd "$(dirname "$0")/.."
part="${1:-all}"
case "$part" in
    all | linux | windows) ;;
    *) echo "usage: bash scripts/test_packages.sh [linux|windows]" >&2; exit 2 ;;
esac
root=$(pwd)
work="$root/build/package-test"
repo_tool="$root/build/dev/deploy/merrowfen-repo"
rm -rf "$work"
mkdir -p "$work"
nginx_pid=
# The service scenario's files lie below /tmp on purpose, where a checkout below /tmp
# would put them: the unit's PrivateTmp hides them from the service, so the scenario must
# copy what the service reads to a place the unit sees, wherever the checkout lies.
shared=$(mktemp -d /tmp/merrowfen-service-test.XXXXXX)
cleanup() {
    [ -z "$nginx_pid" ] || kill "$nginx_pid" 2>/dev/null || true
    rm -rf --one-file-system "$shared"
}
trap cleanup EXIT

# An update repository of the test's own; the package ships its trusted root.
printf '{"REPO_DIR": "repo", "KEYS_DIR": "keys"}\n' > "$work/settings.json"
"$repo_tool" --settings "$work/settings.json" init >/dev/null
trusted_root="$work/repo/metadata/1.root.json"

if [ "$part" != windows ]; then
# The Linux packages (not indented: the block holds a here-document).
# The packaged program of a version: 4.0 in the preset's folder, another version beside it
# in its own (where the end-to-end tests keep them too), so neither is compiled again for
# the other.
package() {
    local folder=build/package
    [ "$1" = 4.0 ] || folder="build/package-$1"
    cmake --preset package -B "$folder" -DMERROWFEN_VERSION="$1" \
        -DMERROWFEN_TRUSTED_ROOT="$trusted_root" >/dev/null
    cmake --build "$folder"
}
package 4.0
(cd build/package && cpack -G "DEB;TGZ" >/dev/null)
deb="$(ls build/package/packages/merrowfen_4.0_*.deb)"
tgz="$(ls build/package/packages/merrowfen-4.0-*.tar.gz)"
cp "$deb" "$work/"

echo "== the desktop entry"
desktop-file-validate packaging/linux/merrowfen-tray.desktop

echo "== lintian $deb"
lintian --fail-on error --tag-display-limit 0 "$deb"

echo "== the .deb depends on the libraries the program loads only when needed"
depends="$(dpkg-deb -f "$deb" Depends)"
for package in libcurl4 libarchive13; do
    grep -qw "$package" <<<"$depends" || { echo "Depends lacks $package: $depends" >&2; exit 1; }
done

echo "== the .tar.gz holds what the .deb holds, of the directories only the package's own"
# Type and name of every entry of a tar stream; directories only where they are the
# package's own, or where the whole stream is to be kept.
entries() {
    tar -tv | awk -v keep_dirs="$1" '{ sub(/^\.\//, "", $6); sub(/\/$/, "", $6) }
        $6 != "" && $6 != "." && (substr($1, 1, 1) != "d" || keep_dirs == "all" ||
        $6 ~ "^(opt/Merrowfen|usr/share/doc/merrowfen)(/|$)") { print substr($1, 1, 1), $6 }' |
        LC_ALL=C sort
}
diff <(dpkg-deb --fsys-tarfile "$deb" | entries owned) <(gzip -dc "$tgz" | entries all)
echo "== the .tar.gz, packed by an account without privileges and unpacked by root"
bash merrowfen/tests/packaging/archive_test.sh build/package "$work"
echo "== log rotation with the shipped configuration, whom it signals and whose new log it makes"
bash merrowfen/tests/packaging/logrotate_test.sh build/package/main "$work"

# Release 4.1: the files of an installation, signed into the repository.
package 4.1
mkdir -p "$work/release"
cp build/package-4.1/merrowfen/merrowfen "$work/release/main"
cp build/package-4.1/merrowfen/merrowfen-tray-gtk.so "$work/release/"
cp "$trusted_root" "$work/release/root.json"
"$repo_tool" --settings "$work/settings.json" add-release --version 4.1 \
    --change "Neue Version aus dem Pakettest" "$work/release" >/dev/null
# The server's repository lies in the shared directory, so the scenario can move it on to the
# state with 4.2: a signed release whose program exits 1 at once, which the hand-over must
# take out again. It replaces main, root.json and the tray module, and adds a file.
cp -a "$work/repo" "$shared/repo"
mkdir -p "$work/release-4.2"
printf '#!/bin/sh\necho "Merrowfen 4.2 kann nicht starten" >&2\nexit 1\n' > "$work/release-4.2/main"
chmod 0755 "$work/release-4.2/main"
cp "$work/release/merrowfen-tray-gtk.so" "$work/release/root.json" "$work/release-4.2/"
echo "nur in 4.2" > "$work/release-4.2/merrowfen-4.2.dat"
"$repo_tool" --settings "$work/settings.json" add-release --version 4.2 \
    --change "Startet nicht" "$work/release-4.2" >/dev/null
cp -a "$work/repo" "$shared/repo-4.2"

# The update server: nginx with a certificate of a throw-away CA.
bash merrowfen/tests/helpers/make_test_ca.sh "$work/ca"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
bash merrowfen/tests/helpers/serve_https.sh "$work/nginx" "$shared/repo" "$port" "$work/ca" &
nginx_pid=$!
for _ in $(seq 50); do [ -e "$work/nginx/nginx.pid" ] && break; sleep 0.1; done

cp "$deb" "$work/ca/ca.pem" "$work/release/main" "$work/release/merrowfen-tray-gtk.so" \
    merrowfen/tests/packaging/service_scenario.sh "$shared/"
cat > "$shared/params" <<PARAMS
DEB=$shared/$(basename "$deb")
UPDATE_HOST=127.0.0.1:$port
CA_FILE=$shared/ca.pem
RELEASE_MAIN=$shared/main
RELEASE_TRAY_MODULE=$shared/merrowfen-tray-gtk.so
REPO=$shared/repo
REPO_WITH_4_2=$shared/repo-4.2
PARAMS
echo "== the service in a real systemd"
bash merrowfen/tests/packaging/run_in_systemd.sh "$shared" bash "$shared/service_scenario.sh" "$shared"
fi

if [ "$part" != linux ] && [ -n "${MERROWFEN_MINGW_PREFIX:-}" ]; then
    echo "== the Windows program's .zip"
    cmake -S . -B build/mingw-package --toolchain cmake/mingw-w64-x86_64.cmake -G Ninja \
        -DCMAKE_BUILD_TYPE=Release -DMERROWFEN_PACKAGED=ON -DMERROWFEN_TESTS=OFF \
        -DMERROWFEN_VERSION=4.0 -DMERROWFEN_MINGW_PREFIX="$MERROWFEN_MINGW_PREFIX" \
        -DMERROWFEN_TRUSTED_ROOT="$trusted_root" \
        -DMERROWFEN_WINDOWS_TOOL="${MERROWFEN_RESTIC_EXE:-}" >/dev/null
    cmake --build build/mingw-package --target merrowfen_installed_main
    (cd build/mingw-package && cpack -G ZIP >/dev/null)
    zip="$(ls build/mingw-package/packages/merrowfen-4.0-windows-x86_64.zip)"
    expected="Merrowfen/README.md Merrowfen/config.schema.json Merrowfen/main.exe Merrowfen/root.json"
    [ -z "${MERROWFEN_RESTIC_EXE:-}" ] || expected="$expected Merrowfen/merrowfen_windows_64.exe"
    listed=$(/usr/bin/python3 -c 'import sys, zipfile; print(" ".join(sorted(n for n in zipfile.ZipFile(sys.argv[1]).namelist() if not n.endswith("/"))))' "$zip")
    [ "$listed" = "$(tr ' ' '\n' <<<"$expected" | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')" ] ||
        { echo "the .zip holds: $listed; expected: $expected" >&2; exit 1; }
    echo "ok - $zip"
    echo "== the Windows installer under wine, in both forms"
    MERROWFEN_WINDOWS_PACKAGE_DIR="$root/build/mingw-package" \
        bash merrowfen/tests/packaging/windows_installer_test.sh "$work/windows-installer" "$repo_tool"
fi
echo "packages: ok"
