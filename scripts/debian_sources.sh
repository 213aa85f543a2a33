# Sourced by the scripts that build from Debian's own source packages
# (build_mingw_deps.sh, build_restic_windows.sh): a private source list, so the machine's
# own apt sources stay as they are, and fetch_source. Each script hashes this file into
# its cache key beside itself, so a change here rebuilds what depends on it.
#
# Needs: $cache (the cache directory) and $tool (the script's name, for messages).
# Sets: apt_opts, sources. Defines: fetch_source PACKAGE (prints the version fetched).
# shellcheck shell=bash
: "${cache:?}" "${tool:?}"

# A private source list, so the machine's own apt sources stay as they are.
apt_dir="$cache/apt-sources"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
archive_url="$(sed -n 's/^URIs: *\(http[^ ]*debian\)\/*$/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1)"
security_url="$(sed -n 's/^URIs: *\(http[^ ]*debian-security\)\/*$/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1)"
: "${archive_url:=http://deb.debian.org/debian}" "${security_url:=http://deb.debian.org/debian-security}"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
cat > "$apt_dir/sources.list" <<LIST
deb-src [signed-by=$keyring] $archive_url bookworm main
deb-src [signed-by=$keyring] $archive_url bookworm-updates main
deb-src [signed-by=$keyring] $security_url bookworm-security main
LIST
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/nonexistent
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o Debug::NoLocking=1)
if ! apt-get "${apt_opts[@]}" -q update >"$apt_dir/update.log" 2>&1; then
    # Without the network the indexes of the last run still name what was built.
    ls "$apt_dir"/lists/*Sources* >/dev/null 2>&1 || { cat "$apt_dir/update.log" >&2; exit 1; }
    echo "$tool: source index not refreshed, using the last one" >&2
fi

# The newest version of each source package whose files the mirror has (an index can
# name a version before its files arrive), downloaded once into the cache.
sources="$cache/sources"
mkdir -p "$sources"
fetch_source() {
    local package="$1" version
    for version in $(apt-cache "${apt_opts[@]}" showsrc "$package" |
                     sed -n 's/^Version: //p' | sort -rV); do
        if ls "$sources/${package}_${version#*:}.dsc" >/dev/null 2>&1 ||
           (cd "$sources" && apt-get "${apt_opts[@]}" -q source --download-only \
                "$package=$version" >>"$sources/download.log" 2>&1); then
            echo "$version"
            return 0
        fi
    done
    echo "$tool: no source of $package could be downloaded; see $sources/download.log" >&2
    return 1
}
