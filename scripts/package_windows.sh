#!/usr/bin/env bash
# Builds the packaged Windows program and its installer:
#   bash scripts/package_windows.sh ROOT_JSON [VERSION]
# ROOT_JSON is the update server's trusted root the installation ships (as for the .deb),
# VERSION the program's (default: the build's, 4.0). The packaged program is the .zip that
# CPack makes of the installation folder (cmake/packaging.cmake), with restic for Windows
# cross-built from Debian's source; the installer is made from it by NSIS
# (packaging/windows/merrowfen.nsi). Prints the installer's path on its last line.
#
#   MERROWFEN_WINDOWS_PACKAGE_DIR   the build directory (build/windows-package)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: bash scripts/package_windows.sh ROOT_JSON [VERSION]" >&2
    exit 2
fi
trusted_root="$(realpath "$1")"
[ -f "$trusted_root" ] || { echo "package_windows: $1 is no file" >&2; exit 2; }
version="${2:-$(sed -n 's/^set(MERROWFEN_VERSION "\([^"]*\)".*/\1/p' CMakeLists.txt)}"
# Windows wants four numbers for a file's version; the name shown stays VERSION itself.
if ! [[ "$version" =~ ^[0-9]+(\.[0-9]+){0,3}$ ]]; then
    echo "package_windows: the version must be up to four numbers (4.0, 4.1.2), not '$version'" >&2
    exit 2
fi
file_version="$version"
while [ "$(tr -cd . <<<"$file_version" | wc -c)" -lt 3 ]; do file_version="$file_version.0"; done

for tool in makensis x86_64-w64-mingw32-strip; do
    command -v "$tool" >/dev/null ||
        { echo "package_windows: $tool is missing; run scripts/install_deps.sh" >&2; exit 1; }
done
mingw_prefix="$(bash scripts/build_mingw_deps.sh | tail -n 1)"
restic_exe="$(bash scripts/build_restic_windows.sh | tail -n 1)"

build="${MERROWFEN_WINDOWS_PACKAGE_DIR:-$root/build/windows-package}"
cmake -S . -B "$build" --toolchain cmake/mingw-w64-x86_64.cmake -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DMERROWFEN_PACKAGED=ON -DMERROWFEN_TESTS=OFF \
    -DMERROWFEN_VERSION="$version" -DMERROWFEN_MINGW_PREFIX="$mingw_prefix" \
    -DMERROWFEN_TRUSTED_ROOT="$trusted_root" -DMERROWFEN_WINDOWS_TOOL="$restic_exe" >/dev/null
targets=(merrowfen_installed_main)
# The log-on form's starter, where the build has it.
logon=no
# Read whole first: a grep -q that has found the target and ended could make the build
# tool's next write fail with SIGPIPE, which pipefail takes for a build without it.
build_targets=$(cmake --build "$build" --target help)
if grep -q '^merrowfen-logon:' <<<"$build_targets"; then
    targets+=(merrowfen-logon)
    logon=yes
fi
cmake --build "$build" --target "${targets[@]}"
zip="$build/packages/merrowfen-$version-windows-x86_64.zip"
installer="$build/packages/merrowfen-$version-setup.exe"
rm -f "$zip" "$installer"
(cd "$build" && cpack -G ZIP >/dev/null)
[ -f "$zip" ] || { echo "package_windows: cpack made no $zip" >&2; exit 1; }

# The installation folder as the .zip holds it, and what the installer adds to it.
stage="$build/installer-stage"
rm -rf "$stage"
mkdir -p "$stage"
/usr/bin/python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$zip" "$stage"
folder="$stage/Merrowfen"
if [ "$logon" = yes ] && [ ! -f "$folder/merrowfen-logon.exe" ]; then
    logon_exe="$(find "$build" -name merrowfen-logon.exe -path '*merrowfen*' -print -quit)"
    x86_64-w64-mingw32-strip -o "$folder/merrowfen-logon.exe" "$logon_exe"
fi
# The licences of what the installation holds: the program's, and those of restic and of
# the libraries linked into main.exe, as their Debian source packages state them.
{
    printf 'Merrowfen %s\r\n\r\n' "$version"
    for text in packaging/linux/copyright /usr/share/doc/restic/copyright \
                /usr/share/doc/libcurl4/copyright /usr/share/doc/libssl3/copyright \
                /usr/share/doc/libarchive13/copyright /usr/share/doc/zlib1g/copyright; do
        [ -f "$text" ] || { echo "package_windows: $text is missing" >&2; exit 1; }
        printf '==== %s\r\n\r\n' "$(basename "$(dirname "$text")")"
        sed 's/$/\r/' "$text"
        printf '\r\n'
    done
} >"$folder/LICENSES.txt"

for file in main.exe root.json merrowfen_windows_64.exe config.schema.json README.md; do
    [ -f "$folder/$file" ] || { echo "package_windows: the packaged program lacks $file" >&2; exit 1; }
done

makensis -V2 -NOCD -DVERSION="$version" -DFILE_VERSION="$file_version" -DSTAGE="$folder" \
    -DOUTFILE="$installer" -DSOURCE="$root/packaging/windows" \
    packaging/windows/merrowfen.nsi >&2
echo "$installer"
