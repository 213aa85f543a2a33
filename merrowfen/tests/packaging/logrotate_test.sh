#!/bin/bash
# logrotate_test.sh PROGRAM WORK
# The shipped log rotation, run by the real logrotate as root on installations of its own
# below WORK (the configuration's /opt/ rewritten to each one, and its unit to one that
# does not exist; the service's side is run in the systemd scenario). The signal goes only
# to a process that runs the installation's program while the lock is held, whatever PID
# the lock file names; the real program (PROGRAM, the packaged main) reopens its log; a new
# log keeps the owner of the old one. Runs as root; WORK must be writable by root alone.
# shellcheck disable=SC2317  # the functions are run by check and within
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 PROGRAM WORK" >&2; exit 2; }
program=$(realpath "$1")
work=$(realpath "$2")/logrotate
config=$(dirname "$0")/../../../packaging/linux/merrowfen.logrotate
failures=0
ok() { echo "ok - $*"; }
not_ok() { echo "not ok - $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then ok "$what"; else not_ok "$what"; fi; }
within() { local t=$1; shift; for _ in $(seq $((t * 10))); do "$@" && return 0; sleep 0.1; done; return 1; }
children=()
cleanup() { for p in "${children[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
rm -rf "$work"
mkdir -p "$work"

# An installation below $1, with its own copy of the configuration.
installation() {
    local dir=$1
    mkdir -p "$dir/Merrowfen"
    sed -e "s|/opt/|$dir/|g" -e "s|merrowfen\.service|merrowfen-absent-$$.service|g" \
        "$config" > "$dir/logrotate.conf"
    echo "Eintrag vor der Rotation" > "$dir/backup.log"
    chmod 0600 "$dir/backup.log"
}
# Rotates the log of installation $1, and checks that it was moved away.
rotated() {
    logrotate --force --state "$1/logrotate.state" "$1/logrotate.conf" && test -s "$1/backup.log.1"
}
lock_held() { ! flock --nonblock "$1/merrowfen.lock" true; }

installation "$work/probe"
# shellcheck disable=SC2016  # expanded by the inner shell
check "the test's configuration names only its own installation" \
    bash -c '! grep -q "/opt/" "$1" && grep -qF "$2/Merrowfen/main" "$1" && grep -qF "$2/merrowfen.lock" "$1"' \
    _ "$work/probe/logrotate.conf" "$work/probe"

# Whom the lock file names: a process that marks every SIGUSR1, started from a copy of the
# shell at the given place ("" is the shell itself), with the lock held or not.
while IFS='|' read -r what program_at held expected; do
    dir="$work/case-${#children[@]}"
    installation "$dir"
    shell=/bin/bash
    if [ -n "$program_at" ]; then
        shell="$dir/$program_at"
        mkdir -p "$(dirname "$shell")"
        cp /bin/bash "$shell"
    fi
    # shellcheck disable=SC2016  # expanded by the marking shell
    "$shell" -c 'trap "touch \"$0\"" USR1; while :; do sleep 0.1; done' "$dir/signalled" &
    victim=$!
    children+=("$victim")
    echo "$victim" > "$dir/merrowfen.lock"
    if [ "$held" = held ]; then
        flock --no-fork "$dir/merrowfen.lock" sleep 600 &
        children+=($!)
        within 5 lock_held "$dir"
    fi
    check "$what: logrotate rotates" rotated "$dir"
    if [ "$expected" = signalled ]; then
        check "$what: the process gets SIGUSR1" within 5 test -e "$dir/signalled"
    else
        sleep 0.5   # the marking shell notices a signal within 0.1 s
        check "$what: the process gets no signal" test ! -e "$dir/signalled"
    fi
    check "$what: the process lives on" kill -0 "$victim"
done <<'CASES'
an unrelated root process, while the lock is held||held|not signalled
a program named main that is not the installation's, while the lock is held|elsewhere/main|held|not signalled
the installation's program, while no one holds the lock|Merrowfen/main|free|not signalled
the installation's program, while the lock is held|Merrowfen/main|held|signalled
CASES

# The real program holds the lock and gets the signal: it writes on into a new log.
dir="$work/program"
installation "$dir"
install -m 0755 "$program" "$dir/Merrowfen/main"
(umask 077 && echo '{"LOG_LEVEL": "INFO", "REPOSITORIES": []}' > "$dir/config.json")
(cd "$dir/Merrowfen" && exec env -i PATH=/usr/bin:/bin ./main >"$dir/out" 2>"$dir/err") &
main_pid=$!
children+=("$main_pid")
# The PID first: it is written once the lock is the program's, and a look at the lock
# before that could make the program's own start the second one.
program_is_up() {
    [ "$(head -n 1 "$dir/merrowfen.lock" 2>/dev/null)" = "$main_pid" ] && lock_held "$dir" &&
        grep -qF "Update fehlgeschlagen" "$dir/backup.log"   # no update server is set
}
check "the program comes up and holds the lock" within 30 program_is_up
check "the program's log: logrotate rotates" rotated "$dir"
check "the program reopens its log" within 10 grep -qF "INFO:app:Logdatei neu geöffnet." "$dir/backup.log"
# shellcheck disable=SC2016  # expanded by the inner shell
check "the old log took no record after the rotation" bash -c '! grep -qF "Logdatei neu" "$1"' _ "$dir/backup.log.1"
check "the program lives on" kill -0 "$main_pid"
kill -TERM "$main_pid" 2>/dev/null || true
check "and ends on SIGTERM" wait "$main_pid"

# A log that belongs to the desktop user who runs the program is followed by one of theirs.
dir="$work/owner"
installation "$dir"
chown nobody:nogroup "$dir/backup.log"
check "a log of another account: logrotate rotates" rotated "$dir"
check "the new log is that account's, mode 600" \
    test "$(stat -c '%U:%G %a' "$dir/backup.log")" = "nobody:nogroup 600"

[ "$failures" -ne 0 ] || rm -rf "$work"
exit "$failures"
