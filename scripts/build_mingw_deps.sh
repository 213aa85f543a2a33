#!/usr/bin/env bash
# Cross-builds the libraries the Windows program needs and Debian ships no mingw build
# of: curl with Schannel (TLS from Windows itself, so certificates come from the Windows
# store), OpenSSL's libcrypto (the same signature code as on Linux) and libarchive (with
# Debian's mingw zlib). They are built from Debian's own source packages into a prefix
# outside the checkout, named after the packages' versions and this script, and reused
# while it is there. Prints the prefix on its last line.
#
#   MERROWFEN_CACHE_DIR   where prefixes and sources are kept (/var/cache/merrowfen)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cache="${MERROWFEN_CACHE_DIR:-/var/cache/merrowfen}"
triplet=x86_64-w64-mingw32
jobs="$(nproc)"
mkdir -p "$cache"
# Two runs at once (two checkouts, say) would build into and delete the same directories.
exec 9>"$cache/.mingw-deps.lock"
flock 9

tool=build_mingw_deps
# shellcheck source=scripts/debian_sources.sh
source "$here/scripts/debian_sources.sh"

packages=(curl libarchive openssl)
declare -A version_of
key=""
for p in "${packages[@]}"; do
    version_of[$p]="$(fetch_source "$p")"
    key+="$p-${version_of[$p]}_"
done
key+="zlib-$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)_gcc-$($triplet-gcc-posix -dumpversion)"
# The recipe's own part of the key: the contents of this script, its sourced helper and
# the toolchain file, not where the checkout lies, so every checkout of the same recipe
# shares the prefix.
key+="_$(cat "$0" "$here/scripts/debian_sources.sh" "$here/cmake/mingw-w64-x86_64.cmake" | sha256sum | cut -c1-12)"
key="$(printf '%s' "$key" | tr -c 'A-Za-z0-9._+-' '_')"
prefix="$cache/mingw-$key"
if [ -f "$prefix/.complete" ]; then
    echo "$prefix"
    exit 0
fi

work="$cache/build-$key"
rm -rf "$work" "$prefix"
mkdir -p "$work"
cd "$work"
for p in "${packages[@]}"; do
    v="${version_of[$p]}"
    dpkg-source --no-check -x "$sources/${p}_${v#*:}.dsc" >>unpack.log 2>&1
done

cmake_cross=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake"
             -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix"
             -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF)

build_openssl() {
    cd "$work"/openssl-*/
    # Only libcrypto is linked (TLS comes from Schannel); no DLLs, no engines, no tests.
    CC=$triplet-gcc-posix AR=$triplet-ar RANLIB=$triplet-ranlib RC=$triplet-windres \
        ./Configure mingw64 no-shared no-tests no-module no-legacy no-engine \
        --prefix="$prefix" --libdir=lib
    make -j"$jobs" build_libs
    make install_dev
}

build_curl() {
    cd "$work"/curl-*/
    cmake -S . -B build "${cmake_cross[@]}" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
        -DBUILD_CURL_EXE=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF \
        -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_DISABLE_LDAP=ON \
        -DENABLE_UNICODE=ON -DCURL_USE_LIBPSL=OFF
    cmake --build build -j"$jobs"
    cmake --install build
}

build_libarchive() {
    cd "$work"/libarchive-*/
    # Only tar with gzip is read and written; zlib is linked statically.
    cmake -S . -B build "${cmake_cross[@]}" -DENABLE_TEST=OFF -DENABLE_TAR=OFF \
        -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_OPENSSL=OFF -DENABLE_ICONV=OFF \
        -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_BZip2=OFF -DENABLE_LZ4=OFF \
        -DENABLE_LZO=OFF -DENABLE_LIBB2=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF \
        -DENABLE_NETTLE=OFF -DENABLE_MBEDTLS=OFF -DENABLE_CNG=OFF -DENABLE_ACL=OFF \
        -DENABLE_XATTR=OFF -DENABLE_PCREPOSIX=OFF -DENABLE_WERROR=OFF \
        -DZLIB_LIBRARY=/usr/$triplet/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$triplet/include
    cmake --build build -j"$jobs"
    cmake --install build
}

# The three builds overlap: most of curl's and libarchive's time is configure checks
# that run one at a time.
pids=()
for lib in openssl curl libarchive; do
    ( "build_$lib" >"$work/$lib.log" 2>&1 ) &
    pids+=("$!:$lib")
done
failed=0
for entry in "${pids[@]}"; do
    if ! wait "${entry%%:*}"; then
        echo "build_mingw_deps: ${entry#*:} failed; the end of $work/${entry#*:}.log:" >&2
        tail -30 "$work/${entry#*:}.log" >&2
        failed=1
    fi
done
[ "$failed" = 0 ] || exit 1
touch "$prefix/.complete"
rm -rf "$work"
# Older prefixes are of other versions; only the newest is kept.
find "$cache" -maxdepth 1 -name 'mingw-*' ! -path "$prefix" -exec rm -rf {} +
echo "$prefix"
