#!/bin/bash
# Runs inside a real systemd (run_in_systemd.sh): installs the .deb, runs the service,
# lets it update itself from 4.0 to 4.1 over the test's update server, and checks that
# afterwards exactly one program runs, the new one, under the unit; then log rotation, a
# release that does not start (4.2, taken out again), a crash, stop, removal. Every check prints "ok - ..." or "not ok - ..."; the status is
# the number of failed checks.
# The checks pass values to an inner shell as its arguments (bash -c '... "$1"' _ value):
# the single quotes are meant. Functions reached only through check and within are in use.
# shellcheck disable=SC2016,SC2317
set -uo pipefail
W=$1
# shellcheck source=/dev/null  # written by run_in_systemd.sh at run time
source "$W/params"   # DEB, UPDATE_HOST, CA_FILE, RELEASE_MAIN, REPO, REPO_WITH_4_2
failures=0
ok() { echo "ok - $*"; }
not_ok() { echo "not ok - $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then ok "$what"; else not_ok "$what"; fi; }
# Waits up to $1 seconds for a command to succeed.
within() { local t=$1; shift; for _ in $(seq $((t * 5))); do "$@" && return 0; sleep 0.2; done; return 1; }
journal() { journalctl -u merrowfen.service --no-pager -o cat; }
journal_has() { journal | grep -qF -- "$1"; }
main_pids() { for p in $(pgrep -x main); do [ "$(readlink "/proc/$p/exe")" = /opt/Merrowfen/main ] && echo "$p"; done; }
export RESTIC_PASSWORD=paket-pw

check "the package installs" dpkg -i "$DEB"
check "the unit passes systemd-analyze verify without a word" \
    bash -c '[ -z "$(systemd-analyze verify /lib/systemd/system/merrowfen.service 2>&1)" ]'
check "the tool is Debian's restic" test "$(readlink /opt/Merrowfen/merrowfen_linux_64)" = /usr/bin/restic
check "the tray module lies beside the program" test -f /opt/Merrowfen/merrowfen-tray-gtk.so
check "the program itself links no GTK" bash -c '! ldd /opt/Merrowfen/main | grep -qE "libgtk|ayatana"'
check "the service is not enabled before there is a configuration" \
    bash -c '! systemctl is-enabled --quiet merrowfen.service'

mkdir -p /opt/data
echo "Inhalt" > /opt/data/akte.txt
restic init --repo /opt/restic-repo >/dev/null
(umask 077; cat > /opt/config.json <<JSON
{"LOG_LEVEL": "INFO", "REPOSITORIES": [{"REPO_NAME": "Paket", "REPO_BACKEND": "LOCAL",
 "REPO_URL": "/opt/restic-repo", "RESTIC_PASSWORD": "paket-pw", "RESTIC_PACK_SIZE": "16",
 "FILES_TO_BACKUP": "/opt/data", "EXCLUDE_FILES": "", "BACKUP_INTERVAL": 60}]}
JSON
)
install -d -m 0700 /etc/merrowfen
# The service has a private /tmp (and /var/tmp), where the test's own files may lie: what
# it reads goes where the unit sees it, in this throw-away copy of the machine.
install -m 0600 "$CA_FILE" /etc/merrowfen/test-ca.pem
(umask 077; printf 'MERROWFEN_UPDATE_HOST=%s\nMERROWFEN_CA_FILE=%s\n' "$UPDATE_HOST" \
    /etc/merrowfen/test-ca.pem > /etc/merrowfen/merrowfen.env)

check "the service starts" systemctl enable --now merrowfen.service
check "4.0 comes up under the unit" within 60 journal_has "INFO:main:Merrowfen 4.0"
check "it updates itself to 4.1 and the unit runs the new program" \
    within 180 journal_has "INFO:main:Merrowfen 4.1"
check "the new program is installed" cmp -s /opt/Merrowfen/main "$RELEASE_MAIN"
check "with its tray module" cmp -s /opt/Merrowfen/merrowfen-tray-gtk.so "$RELEASE_TRAY_MODULE"
check "the service, with no desktop, maps no GTK" \
    bash -c 'p=$(systemctl show -P MainPID merrowfen.service); [ "$p" != 0 ] && ! grep -qE "libgtk|merrowfen-tray-gtk" /proc/$p/maps'
check "the unit is active" within 30 systemctl is-active --quiet merrowfen.service
only_the_units_program_runs() {
    local main_pid
    main_pid=$(systemctl show -P MainPID merrowfen.service)
    [ "$main_pid" != 0 ] && [ "$(main_pids)" = "$main_pid" ]
}
check "exactly one program runs, and it is the unit's main process" within 30 only_the_units_program_runs
check "the update script has removed itself" within 30 test ! -e /opt/Merrowfen/update_and_restart.sh
check "restic's messages reach the journal" within 60 journal_has '"message_type":"summary"'
snapshots() { restic --repo /opt/restic-repo snapshots --json --no-lock | grep -o '"short_id"' | wc -l; }
check "the backup is in the repository" test "$(snapshots)" -ge 1

# Log rotation with the shipped configuration: the program writes on into the new file.
# The service is told through systemd, not at the PID of the lock file: that names another
# process of root's here, one that marks a SIGUSR1.
bash -c 'trap "touch /run/merrowfen-not-the-program" USR1; while :; do sleep 0.1; done' &
other=$!
echo "$other" > /opt/merrowfen.lock
check "logrotate rotates the log" logrotate --force --state /run/logrotate.state /etc/logrotate.d/merrowfen
check "the program reopens the rotated log" within 30 grep -qF "INFO:app:Logdatei neu geöffnet." /opt/backup.log
check "the old log took no record after the rotation" bash -c '! grep -qF "Logdatei neu" /opt/backup.log.1'
check "the process the lock file names got no signal and lives on" \
    bash -c 'sleep 0.5; [ ! -e /run/merrowfen-not-the-program ] && kill -0 "$1"' _ "$other"
kill "$other"

# A release that does not start is taken out again: 4.2's main exits 1 at once. The
# hand-over waits MERROWFEN_UPDATE_START_SECONDS (shortened for the test, well below the
# unit's RestartSec) for 4.2's start marker, then puts 4.1's files back under the unit.
# Every entry of the installation but the update cache and the script: type, modes, link
# target, and the content of the files.
program_files() {
    (cd /opt/Merrowfen &&
        find . -path ./update_cache -prune -o ! -name update_and_restart.sh ! -name install.log \
            -printf '%p %y %m %l\n' | LC_ALL=C sort &&
        find . -path ./update_cache -prune -o -type f ! -name update_and_restart.sh \
            ! -name install.log -print0 | LC_ALL=C sort -z | xargs -0 sha256sum)
}
files_of_4_1=$(program_files)
started_at=$SECONDS
snapshots_before=$(snapshots)
journal_lines=$(journal | wc -l)
since() { journal | tail -n +$((journal_lines + 1)); }
since_has() { since | grep -qF -- "$1"; }
count_since() { since | grep -cF -- "$1"; }
printf 'MERROWFEN_UPDATE_START_SECONDS=10\n' >> /etc/merrowfen/merrowfen.env
cp -a "$REPO_WITH_4_2/." "$REPO/"
systemctl restart merrowfen.service
check "4.1 hands over to 4.2" within 120 since_has "DEBUG:app:Starting update script:"
check "4.2 is started under the unit and exits at once" \
    within 60 since_has "Merrowfen 4.2 kann nicht starten"
rolled_back() { journalctl --no-pager -o cat | grep -qF "Merrowfen 4.2 did not come up under merrowfen.service within 10 seconds"; }
check "the hand-over says 4.2 did not come up" within 60 rolled_back
back_under_the_unit() { [ "$(count_since "INFO:main:Merrowfen 4.1")" -ge 2 ]; }
check "4.1 runs under the unit again" within 60 back_under_the_unit
check "the hand-over says the old program runs again" within 30 bash -c \
    'journalctl --no-pager -o cat | grep -qF "The old program runs again under merrowfen.service; Merrowfen 4.2 is not installed again"'
check "the program files are 4.1's byte for byte" test "$(program_files)" = "$files_of_4_1"
check "what was kept is gone" within 30 test ! -e /opt/Merrowfen/update_cache/rollback
check "the update script has removed itself" within 30 test ! -e /opt/Merrowfen/update_and_restart.sh
check "exactly one program runs, the unit's, 4.1" within 30 only_the_units_program_runs
snapshots_grew() { [ "$(snapshots)" -gt "$snapshots_before" ]; }
check "4.1 backs up again" within 90 snapshots_grew
next_check_ran() { since_has "DEBUG:app:Release 4.2 was installed before"; }
check "its next update check does not install 4.2 again" within 60 next_check_ran
check "the ERROR naming 4.2 is logged once" test "$(count_since "ERROR:app:Release 4.2 was installed before, but this program still reports version 4.1: it is not installed again until the server offers another release.")" = 1
check "4.2 was handed over to once" test "$(count_since "DEBUG:app:Starting update script:")" = 1
echo "# the release that does not start took $((SECONDS - started_at)) s"

# A crash is restarted (the delay shortened for the test).
mkdir -p /etc/systemd/system/merrowfen.service.d
printf '[Service]\nRestartSec=1\n' > /etc/systemd/system/merrowfen.service.d/test.conf
systemctl daemon-reload
old_pid=$(systemctl show -P MainPID merrowfen.service)
kill -KILL "$old_pid"
restarted() {
    local p
    p=$(systemctl show -P MainPID merrowfen.service)
    [ "$p" != 0 ] && [ "$p" != "$old_pid" ] && systemctl is-active --quiet merrowfen.service
}
backups_run() { [ "$(journal | grep -c '^Job: Paket')" -ge "$1" ]; }
check "a crashed program is started again" within 60 restarted
check "after the restart the backup runs again" within 60 backups_run 2

# A stop ends the program and restic; no lock of restic's is left in the repository.
check "the service stops" systemctl stop merrowfen.service
check "no program is left" bash -c '[ -z "$(pgrep -x main)" ] && [ -z "$(pgrep -x restic)" ]'
check "restic's repository holds no lock after the stop" bash -c '[ -z "$(restic --repo /opt/restic-repo list locks --no-lock)" ]'

check "the package is removed" dpkg --purge merrowfen
check "its files are gone, the configuration stays" \
    bash -c '[ ! -e /opt/Merrowfen/main ] && [ ! -e /lib/systemd/system/merrowfen.service ] && [ -e /opt/config.json ]'

if [ "$failures" -ne 0 ]; then
    echo "--- journal of merrowfen.service"
    journal | tail -n 80
    echo "--- journal of the update"
    journalctl --no-pager -o cat | grep -i -E "update|run-" | tail -n 30
fi
exit "$failures"
