#!/usr/bin/env bash
# Cross-builds the libraries the Windows program needs and Debian ships no mingw build
# of: curl with Schannel (TLS from Windows itself, so certificates come from the Windows
# store), OpenSSL's libcrypto (the same signature code as on Linux) and libarchive (with
# Debian's mingw zlib). They are built from Debian's own source packages, each as a static
# library with only what the program uses, into a prefix outside the checkout, named
# after the packages' versions and this script, and reused while it is there. Prints the
# prefix on its last line; how long each library took goes to stderr.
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
    # Only libcrypto is linked (TLS comes from Schannel), and of it only what tuf/crypto.cpp
    # calls: Ed25519, ECDSA on P-256 and RSA with PSS padding to sign and verify the update
    # metadata, SHA-256 and SHA-512 (the metadata's hashes; Ed25519 hashes with SHA-512
    # too), keys in PEM (PKCS#8, SubjectPublicKeyInfo), and the DRBG behind key generation
    # and ECDSA signing, which runs on AES (never switched off). Everything else is off:
    # TLS and DTLS with the socket code only they need, engines and loadable modules, the
    # other ciphers, hashes, MACs, KDFs and key types, and the certificate-side formats
    # (CMS, CMP, OCSP, TS, CT). This OpenSSL has no no-apps or no-docs: the programs, tests
    # and manuals are left out by building the library's target alone.
    CC=$triplet-gcc-posix AR=$triplet-ar RANLIB=$triplet-ranlib RC=$triplet-windres \
        ./Configure mingw64 no-shared no-module no-dso no-engine no-legacy no-tests \
        no-makedepend no-ssl no-tls no-dtls no-sock no-multiblock \
        no-aria no-bf no-blake2 no-camellia no-cast no-chacha no-cmac no-des no-dh no-dsa \
        no-ec2m no-ecdh no-idea no-md4 no-mdc2 no-ocb no-poly1305 no-rc2 no-rc4 no-rmd160 \
        no-scrypt no-seed no-siphash no-siv no-sm2 no-sm3 no-sm4 no-whirlpool \
        no-cms no-cmp no-ct no-ocsp no-ts no-srp no-psk no-comp no-rfc3779 \
        --prefix="$prefix" --libdir=lib
    make -j"$jobs" build_generated
    make -j"$jobs" libcrypto.a
    # The headers (the generated ones lie beside the others in an in-tree build) and the
    # library are all the Windows build takes.
    mkdir -p "$prefix/include/openssl" "$prefix/lib"
    cp include/openssl/*.h "$prefix/include/openssl/"
    cp libcrypto.a "$prefix/lib/"
}

build_curl() {
    cd "$work"/curl-*/
    # The static library only, for the protocols the program speaks: HTTP and HTTPS (the
    # update client and the pings) and SMTPS (the report mail); proxies, authentication
    # (SASL and HTTP) and SSPI stay. The features it never turns on go too: cookies,
    # alt-svc, HSTS, DNS over HTTPS, MIME posts and .netrc. PICKY_COMPILER only adds
    # warning flags, each one a configure check.
    cmake -S . -B build "${cmake_cross[@]}" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
        -DBUILD_CURL_EXE=OFF -DENABLE_MANUAL=OFF -DPICKY_COMPILER=OFF \
        -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_ZLIB=OFF \
        -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DENABLE_UNICODE=ON -DCURL_USE_LIBPSL=OFF \
        -DCURL_DISABLE_DICT=ON -DCURL_DISABLE_FILE=ON -DCURL_DISABLE_FTP=ON \
        -DCURL_DISABLE_GOPHER=ON -DCURL_DISABLE_IMAP=ON -DCURL_DISABLE_LDAP=ON \
        -DCURL_DISABLE_LDAPS=ON -DCURL_DISABLE_MQTT=ON -DCURL_DISABLE_POP3=ON \
        -DCURL_DISABLE_RTSP=ON -DCURL_DISABLE_SMB=ON -DCURL_DISABLE_TELNET=ON \
        -DCURL_DISABLE_TFTP=ON -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_ALTSVC=ON \
        -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_MIME=ON \
        -DCURL_DISABLE_NETRC=ON
    cmake --build build -j"$jobs"
    cmake --install build
}

build_libarchive() {
    cd "$work"/libarchive-*/
    # Only tar (pax) with gzip is read and written; zlib is linked statically. libarchive
    # has no switch per format, so all of them are in; only the static library is built
    # (its CMake compiles every source twice when the DLL is built as well), none of the
    # tools. The digest probes of BSD's libc, macOS and libmd cannot succeed with
    # mingw-w64 (its digests are Windows' CryptoAPI), so their answers are given rather
    # than compiled for, one by one.
    local probes=() implementation digest
    for implementation in "LIBC:MD5 RMD160 SHA1 SHA256 SHA384 SHA512" "LIBC2:SHA256 SHA384 SHA512" \
                          "LIBC3:SHA256 SHA384 SHA512" "LIBSYSTEM:MD5 SHA1 SHA256 SHA384 SHA512" \
                          "LIBMD:MD5 RMD160 SHA1 SHA256 SHA512"; do
        for digest in ${implementation#*:}; do
            probes+=("-DARCHIVE_CRYPTO_${digest}_${implementation%%:*}=FALSE")
        done
    done
    cmake -S . -B build "${cmake_cross[@]}" -DENABLE_TEST=OFF -DENABLE_TAR=OFF \
        -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_INSTALL=OFF -DENABLE_OPENSSL=OFF \
        -DENABLE_ICONV=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_BZip2=OFF \
        -DENABLE_LZ4=OFF -DENABLE_LZO=OFF -DENABLE_LIBB2=OFF -DENABLE_LIBXML2=OFF \
        -DENABLE_EXPAT=OFF -DENABLE_NETTLE=OFF -DENABLE_MBEDTLS=OFF -DENABLE_CNG=OFF \
        -DENABLE_ACL=OFF -DENABLE_XATTR=OFF -DENABLE_PCREPOSIX=OFF -DENABLE_WERROR=OFF \
        "${probes[@]}" \
        -DZLIB_LIBRARY=/usr/$triplet/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$triplet/include
    cmake --build build -j"$jobs" --target archive_static
    mkdir -p "$prefix/include" "$prefix/lib"
    cp libarchive/archive.h libarchive/archive_entry.h "$prefix/include/"
    cp build/libarchive/libarchive_static.a "$prefix/lib/"
}

# The three builds overlap: most of curl's and libarchive's time is configure checks
# that run one at a time. Each says on stderr how long it took.
pids=()
for lib in openssl curl libarchive; do
    ( start=$SECONDS
      "build_$lib" >"$work/$lib.log" 2>&1
      echo "build_mingw_deps: $lib built in $((SECONDS - start)) s" >&2 ) &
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
