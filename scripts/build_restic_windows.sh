#!/usr/bin/env bash
# Cross-builds restic.exe for 64-bit Windows from Debian's own restic source package. The
# Windows program's integration tests run under wine against the real backup tool, and
# Debian ships restic only for Linux. The result lands in a directory outside the
# checkout named after restic's source version and this script, and is reused while it
# is there. Prints the path of restic.exe on its last line.
#
# One change is made to the unpacked copy: restic's Volume Shadow Copy code is left out
# on Windows and restic's own stub for other systems is built there instead. That code
# needs go-ole, which no Debian package has, and only `backup --use-fs-snapshot` uses it,
# which the program never passes.
#
#   MERROWFEN_CACHE_DIR   where builds and sources are kept (/var/cache/merrowfen)
set -euo pipefail
cache="${MERROWFEN_CACHE_DIR:-/var/cache/merrowfen}"
mkdir -p "$cache"
log="$cache/restic-windows.log"

# Two runs at once would unpack into and delete the same directories.
exec 9>"$cache/.restic-windows.lock"
flock 9

need_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$p")
    done
    [ ${#missing[@]} -gt 0 ] || return 0
    echo "build_restic_windows: installing ${missing[*]}" >&2
    {
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -q &&
            apt-get install -y -q --no-install-recommends "${missing[@]}"
    } >>"$log" 2>&1 || {
        echo "build_restic_windows: apt-get failed; the end of $log:" >&2
        tail -30 "$log" >&2
        exit 1
    }
}
need_packages golang-go dpkg-dev xz-utils

tool=build_restic_windows
# shellcheck source=scripts/debian_sources.sh
source "$(dirname "$0")/debian_sources.sh"

restic_version="$(fetch_source restic)"
sys_version="$(fetch_source golang-golang-x-sys)"
restic_dsc="$sources/restic_${restic_version#*:}.dsc"
sys_dsc="$sources/golang-golang-x-sys_${sys_version#*:}.dsc"

key="${restic_version#*:}-$(cat "$0" "$(dirname "$0")/debian_sources.sh" | sha256sum | cut -c1-12)"
key="$(printf '%s' "$key" | tr -c 'A-Za-z0-9._+-' '_')"
out="$cache/restic-windows-$key"
if [ -x "$out/restic.exe" ]; then
    echo "$out/restic.exe"
    exit 0
fi

# restic's Go libraries as its source package names them (its documentation tools are
# not needed), and the one that cobra imports only on Windows.
mapfile -t go_deps < <(awk '/^[^ ]/ { f = /^Build-Depends(-Arch)?:/ } f' "$restic_dsc" |
                       sed 's/^[^ ][^:]*://' | tr ',|' '\n' | sed 's/[[(<].*//; s/ //g' |
                       grep -E '^golang-.+-dev$' | sort -u)
[ ${#go_deps[@]} -gt 0 ] || { echo "build_restic_windows: no Go libraries in $restic_dsc" >&2; exit 1; }
need_packages "${go_deps[@]}" golang-github-inconshreveable-mousetrap-dev

run() {
    "$@" >>"$log" 2>&1 || {
        echo "build_restic_windows: '$*' failed; the end of $log:" >&2
        tail -40 "$log" >&2
        exit 1
    }
}
: >"$log"
work="$cache/build-restic-windows-$key"
rm -rf "$work" "$out" "$out.partial"
gopath="$work/gopath"
src="$gopath/src/github.com/restic/restic"
mkdir -p "$gopath/src/github.com/restic" "$gopath/src/golang.org/x"
run dpkg-source -x "$restic_dsc" "$src"
# Debian's golang-golang-x-sys-dev leaves out the windows package that restic needs; its
# source has it, and comes first on GOPATH.
run dpkg-source -x "$sys_dsc" "$gopath/src/golang.org/x/sys"
[ -d "$gopath/src/golang.org/x/sys/windows" ] ||
    { echo "build_restic_windows: golang-golang-x-sys $sys_version has no windows package" >&2; exit 1; }

stub="$src/internal/fs/vss.go"
if [ ! -f "$src/internal/fs/vss_windows.go" ] || ! grep -qx '//go:build !windows' "$stub"; then
    echo "build_restic_windows: restic $restic_version no longer has the expected VSS files" >&2
    exit 1
fi
rm "$src/internal/fs/vss_windows.go"
sed -i '/^\/\/go:build !windows$/d; /^\/\/ +build !windows$/d' "$stub"
if grep -q '^//go:build\|^// +build' "$stub"; then
    echo "build_restic_windows: $stub still has a build constraint" >&2
    exit 1
fi

# The Go build cache is kept beside the builds, so a rebuild after a change of this
# script or of restic's version compiles only what changed.
(
    cd "$src"
    export GOPATH="$gopath:/usr/share/gocode" GO111MODULE=off GOPROXY=off GOFLAGS='' \
           GOCACHE="$cache/go-build-cache" GOOS=windows GOARCH=amd64 CGO_ENABLED=0
    run go build -p 2 -trimpath -ldflags "-s -w" -o "$work/restic.exe" ./cmd/restic
)
[ "$(head -c 2 "$work/restic.exe")" = MZ ] ||
    { echo "build_restic_windows: $work/restic.exe is not a Windows program" >&2; exit 1; }

mkdir -p "$out.partial"
mv "$work/restic.exe" "$out.partial/restic.exe"
mv "$out.partial" "$out"
rm -rf "$work"
# Older builds are of other versions or of an older form of this script.
find "$cache" -maxdepth 1 \( -name 'restic-windows-*' -o -name 'build-restic-windows-*' \) \
    ! -path "$out" -exec rm -rf {} +
echo "$out/restic.exe"
