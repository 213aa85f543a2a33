#!/bin/bash
# archive_test.sh BUILD WORK
# The .tar.gz as an account without privileges makes it, unpacked by root into a scratch
# root the way README's "tar -C / -xzf" does: /etc, /usr, /lib and /opt stay root's with
# their mode, every entry is root's and none is writable by group or others, and the
# archive holds entries only for the directories that are the package's own. BUILD is the
# built package tree (build/package), left as it is; WORK a scratch directory that others
# may enter. Runs as root; the account is made for the test, and removed again, if it is
# missing.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 BUILD WORK" >&2; exit 2; }
build=$(realpath "$1")
work=$(realpath "$2")
user=merrowfen-pack
owned='^(opt/Merrowfen|usr/share/doc/merrowfen)(/|$)'
failures=0
ok() { echo "ok - $*"; }
not_ok() { echo "not ok - $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then ok "$what"; else not_ok "$what"; fi; }

made_user=
# shellcheck disable=SC2317  # run by the trap
cleanup() { [ -z "$made_user" ] || userdel "$user" 2>/dev/null || true; }
trap cleanup EXIT
if ! id -u "$user" >/dev/null 2>&1; then
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
    made_user=yes
fi

# cpack writes into the build tree (its install manifest, the build tool's log), so the
# account packs in a copy of its own, mounted over BUILD where only cpack sees it: the
# paths the build recorded stay valid. The trusted root is public but may be readable by
# root alone; a readable copy is mounted over it the same way. The account's umask lets
# CPack's directories be group-writable.
# The account reads the checkout's files through the paths the build recorded, so every
# folder above them must let it in; below /root they do not.
setpriv --reuid="$user" --regid="$user" --clear-groups -- test -r "$build/CPackConfig.cmake" || {
    echo "archive_test: the account $user cannot reach $build: every folder above the" \
         "checkout must let other accounts in (clone it below /tmp, /srv or /opt, not /root)" >&2
    exit 1
}
rm -rf "$work/archive"
mkdir -p "$work/archive/out"
cp -a "$build" "$work/archive/build"
trusted_root=$(sed -n 's/^MERROWFEN_TRUSTED_ROOT:[A-Z]*=//p' "$build/CMakeCache.txt")
install -m 0644 "$trusted_root" "$work/archive/root.json"
chown -R "$user:" "$work/archive/build" "$work/archive/out"
# shellcheck disable=SC2016  # expanded by the inner shell
unshare --mount --propagation private -- bash -c '
    mount --bind "$1" "$2"
    mount --bind "$3" "$4"
    cd "$2"
    umask 0002
    exec setpriv --reuid="$5" --regid="$5" --clear-groups -- \
        env -i HOME="$6" PATH=/usr/bin:/bin cpack -G TGZ -B "$6" >/dev/null
' bash "$work/archive/build" "$build" "$work/archive/root.json" "$trusted_root" "$user" "$work/archive/out"
tgz=$(ls "$work"/archive/out/merrowfen-*.tar.gz)
check "cpack ran as $user: its staging files are that account's" \
    test -n "$(find "$work/archive/out/_CPack_Packages" -type f -user "$user" -print -quit)"

root="$work/archive/root"
mkdir "$root"
for d in etc usr lib opt; do install -d -o root -g root -m 0755 "$root/$d"; done
(umask 022 && tar -C "$root" -xzf "$tgz")
system_dirs() { for d in etc usr lib opt; do stat -c "$1" "$root/$d"; done; }
check "the system's directories stay root's, mode 755: $(system_dirs '%u:%g %a' | tr '\n' ' ')" \
    test "$(system_dirs '%u:%g %a' | sort -u)" = "0:0 755"
not_roots=$(find "$root" \( ! -user 0 -o ! -group 0 \) -printf '%P %u:%g\n')
check "every unpacked entry is root's${not_roots:+: not $not_roots}" test -z "$not_roots"
writable=$(find "$root" ! -type l -perm /022 -printf '%P %m\n')
check "no unpacked entry is writable by group or others${writable:+: $writable}" test -z "$writable"
check "the program is unpacked" test -x "$root/opt/Merrowfen/main"

listing=$(tar -tvzf "$tgz")
foreign=$(awk '$1 ~ /^d/ { print $6 }' <<<"$listing" | sed 's|^\./||; s|/$||' | grep -Ev "$owned" || true)
check "the archive names no directory that is not the package's own${foreign:+: $foreign}" \
    test -z "$foreign"
check "the archive holds the installation's directory" grep -qE '^d.* opt/Merrowfen/?$' <<<"$listing"
not_root_entries=$(awk '$2 != "root/root"' <<<"$listing")
check "every entry of the archive names root/root${not_root_entries:+: $not_root_entries}" \
    test -z "$not_root_entries"
check "and uid and gid 0" test -z "$(tar --numeric-owner -tvzf "$tgz" | awk '$2 != "0/0"')"

[ "$failures" -ne 0 ] || rm -rf "$work/archive"
exit "$failures"
