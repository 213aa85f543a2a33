#!/usr/bin/env bash
# The Windows installer as an administrator runs it: built by scripts/package_windows.sh
# for 4.0 and 4.1, run silently into fresh wine prefixes, once in each form. Checks the
# installed files, the settings file and the configuration (made only where there was
# none), the access lists where wine keeps them, the "Apps & features" entry, the service's
# registration or the log-on start entry, a refused MODE, 4.1 installed over 4.0 (keeping
# the form unless MODE names another), and an uninstall that removes what was installed and
# keeps configuration, settings and logs. Then the service as a user gets it: installed,
# given only a configuration and settings, backing up with the installed restic into a
# local repository, offered a signed 4.1 whose program ends at once with status 1 (rolled
# back: 4.0 runs and backs up again, its files byte for byte as they were), then updating
# itself to the real 4.1 from an update server of the test's own (nginx on 127.0.0.1 with
# a throw-away CA, a TUF repository made by merrowfen-repo) and removed. The log-on form
# updates itself as well.
#   windows_installer_test.sh WORK_DIR REPO_TOOL
# REPO_TOOL is the dev build's merrowfen-repo. The update repository is the test's own,
# not the caller's: a release's name holds no platform, so a repository with a Linux 4.1
# cannot offer the Windows 4.1.
set -euo pipefail
work="$(realpath -m "$1")"
repo_tool="$(realpath "$2")"
cd "$(dirname "$0")/../../.."
rm -rf "$work"
mkdir -p "$work"

fail() {
    echo "windows_installer_test: $*" >&2
    exit 1
}

# The update repository; both installers ship its trusted root.
printf '{"REPO_DIR": "repo", "KEYS_DIR": "keys"}\n' >"$work/repo-settings.json"
"$repo_tool" --settings "$work/repo-settings.json" init >/dev/null
trusted_root="$work/repo/metadata/1.root.json"

# Both versions' installers, the main.exe each holds and, of 4.1, the installation folder
# as the installer's stage has it: the release the update server offers.
# Each version is built in a folder of its own (4.1 beside the given one, where the Windows
# self-update tests keep it too), so neither is compiled again for the other.
for version in 4.0 4.1; do
    package_dir="${MERROWFEN_WINDOWS_PACKAGE_DIR:-build/windows-package}"
    [ "$version" = 4.0 ] || package_dir="$package_dir-$version"
    installer="$(MERROWFEN_WINDOWS_PACKAGE_DIR="$package_dir" \
        bash scripts/package_windows.sh "$trusted_root" "$version" | tail -n 1)"
    stage="$package_dir/installer-stage/Merrowfen"
    cp "$installer" "$work/setup-$version.exe"
    cp "$stage/main.exe" "$work/main-$version.exe"
done
cmp -s "$work/main-4.0.exe" "$work/main-4.1.exe" && fail "4.0 and 4.1 have the same main.exe"
cp -r "$stage" "$work/release-4.1"
# A 4.1 that does not start: 4.1's files, but a program that ends with status 1 at once.
# Published first; the real 4.1 replaces it in the repository later (another target, so
# a program that rolled back installs it).
cp -r "$stage" "$work/release-broken"
printf 'int main(void) { return 1; }\n' >"$work/broken.c"
x86_64-w64-mingw32-gcc -O1 -static "$work/broken.c" -o "$work/release-broken/main.exe"
publish() {
    "$repo_tool" --settings "$work/repo-settings.json" add-release --version 4.1 \
        --change "$1" "$2" >/dev/null
}
# wine 8's robocopy is a stub that copies nothing, and the update's batch copies with it:
# each prefix gets the project's stand-in in its place (as the self-update tests do).
x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -municode -static -Imerrowfen \
    merrowfen/tests/helpers/robocopy_standin_win32.cpp -o "$work/robocopy.exe"

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;robocopy.exe=n"
unset DISPLAY
prefixes=()
server_pid=
cleanup() {
    local p
    for p in "${prefixes[@]}"; do WINEPREFIX="$p" wineserver -k >/dev/null 2>&1 || true; done
    [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
}
trap cleanup EXIT

# A fresh prefix with a persistent wineserver (services outlive the command that starts
# them only with one). The prefix is made and its server left to end first: a service
# created while the making of the prefix still restarts wine's service manager is in the
# registry but unknown to the manager that runs afterwards (`sc start`: error 1060).
new_prefix() {
    export WINEPREFIX="$work/$1"
    prefixes+=("$WINEPREFIX")
    mkdir -p "$WINEPREFIX"
    wine wineboot -i </dev/null >/dev/null 2>&1
    wineserver -w
    cp "$work/robocopy.exe" "$WINEPREFIX/drive_c/windows/system32/robocopy.exe"
    wineserver -p </dev/null >/dev/null 2>&1 || true
    wine wineboot </dev/null >/dev/null 2>&1
    drive="$WINEPREFIX/drive_c"
    install_dir="$drive/Program Files/Merrowfen"
    data_dir="$drive/ProgramData/Merrowfen"
}

# One value of a registry key, or nothing.
reg_value() {
    wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
        awk -v name="$2" '$1 == name { sub(/^[ \t]*[^ \t]+[ \t]+[^ \t]+[ \t]+/, ""); print; exit }'
}
expect_value() {
    local got
    got="$(reg_value "$1" "$2")"
    [ "$got" = "$3" ] || fail "$1 $2 is '$got', expected '$3'"
}
expect_no_key() {
    ! wine reg query "$1" >/dev/null 2>&1 || fail "$1 is there"
}
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Merrowfen'
service_key='HKLM\System\CurrentControlSet\Services\Merrowfen'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'

expect_installed() {
    local version=$1 f
    for f in main.exe root.json merrowfen_windows_64.exe config.schema.json README.md \
             LICENSES.txt uninstall.exe; do
        [ -f "$install_dir/$f" ] || fail "$version: $f is not installed"
    done
    cmp -s "$install_dir/main.exe" "$work/main-$version.exe" || fail "main.exe is not $version's"
    cmp -s "$install_dir/root.json" "$trusted_root" || fail "root.json is not the root given"
    [ "$(head -c 2 "$install_dir/merrowfen_windows_64.exe")" = MZ ] ||
        fail "merrowfen_windows_64.exe is no Windows program"
    [ -d "$data_dir/update_cache" ] || fail "no update cache"
    for f in config.json backup.log merrowfen-console.log merrowfen.lock; do
        [ -f "$drive/Program Files/$f" ] || fail "no $f beside the installation"
    done
    expect_value "$uninstall_key" DisplayName Merrowfen
    expect_value "$uninstall_key" DisplayVersion "$version"
    expect_value "$uninstall_key" UninstallString '"C:\Program Files\Merrowfen\uninstall.exe"'
    expect_value "$uninstall_key" InstallLocation 'C:\Program Files\Merrowfen'
}

# The access list of a path as the program's step reads it back. wine 8 keeps none (it
# answers with one made from the Unix mode bits, never protected), so there the list the
# installer set cannot be shown; where it is kept, it must be exactly the one set.
acl_checked=0
acl_unseen=0
expect_acl() {
    local path=$1 access=$2 folder=$3 shown expected user rights inherit=""
    shown="$(wine "C:\\Program Files\\Merrowfen\\main.exe" --installer-step show-acl "$path" | tr -d '\r')" ||
        fail "show-acl $path failed"
    if ! grep -qx 'protected yes' <<<"$shown"; then
        acl_unseen=$((acl_unseen + 1))
        return 0
    fi
    [ "$folder" = yes ] && inherit=" oi ci"
    expected="owner S-1-5-32-544
protected yes
allow S-1-5-18 0x001f01ff$inherit
allow S-1-5-32-544 0x001f01ff$inherit"
    if [ -n "$access" ]; then
        user="$(wine "C:\\Program Files\\Merrowfen\\main.exe" --installer-step account | tr -d '\r')"
        rights=0x001301bf
        [ "$access" = read ] && rights=0x001200a9
        expected="$expected
allow $user $rights$inherit"
    fi
    [ "$shown" = "$expected" ] || fail "the access list of $path is
$shown
expected
$expected"
    acl_checked=$((acl_checked + 1))
}

# The uninstaller copies itself away and returns at once; its copy removes the rest. wine's
# service manager removes a deleted service's key a moment after `sc delete` returns, once
# the service has stopped.
service_gone() {
    ! wine reg query "$service_key" >/dev/null 2>&1
}
uninstall() {
    wine "C:\\Program Files\\Merrowfen\\uninstall.exe" /S || fail "the uninstaller failed"
    local _ after=0
    for _ in $(seq 240); do
        if [ ! -e "$install_dir/uninstall.exe" ] && ! wine reg query "$uninstall_key" >/dev/null 2>&1 &&
            service_gone; then
            # The folder too, a while: once, on a loaded machine, it was seen still
            # there, empty, just after the key had gone. What stays in it longer is
            # expect_uninstalled's to name.
            [ ! -e "$install_dir" ] && return 0
            after=$((after + 1))
            [ "$after" -lt 20 ] || return 0
        fi
        sleep 0.5
    done
    fail "the uninstaller did not finish within two minutes"
}
expect_uninstalled() {
    local f
    [ ! -e "$install_dir" ] || fail "the installation folder is still there: $(ls "$install_dir")"
    [ ! -e "$data_dir/update_cache" ] || fail "the update cache is still there"
    expect_no_key "$uninstall_key"
    expect_no_key "$service_key"
    [ -z "$(reg_value "$run_key" Merrowfen)" ] || fail "the start entry is still there"
    [ -f "$data_dir/merrowfen.env" ] || fail "the settings were removed"
    for f in config.json backup.log merrowfen-console.log; do
        [ -f "$drive/Program Files/$f" ] || fail "$f was removed"
    done
}

echo "== the service form: installed silently, then 4.1 over 4.0, then removed"
new_prefix service
# Someone made the program's folder first and put a root of theirs in it, where the
# program would take it for the trusted one.
mkdir -p "$data_dir/update_cache/metadata" "$data_dir/metadata"
echo '{"planted": true}' >"$data_dir/update_cache/metadata/root.json"
echo '{"planted": true}' >"$data_dir/metadata/root.json"
wine "$work/setup-4.0.exe" /S || fail "the installer failed"
expect_installed 4.0
[ ! -e "$data_dir/update_cache/metadata/root.json" ] || fail "the planted root in the update cache is still there"
cmp -s "$drive/Program Files/config.json" packaging/windows/config.example.json ||
    fail "the example configuration was not written"
grep -qv '^#\|^$' "$data_dir/merrowfen.env" && fail "merrowfen.env holds more than comments"
expect_value "$uninstall_key" MerrowfenForm service
expect_value "$service_key" ImagePath '"C:\Program Files\Merrowfen\main.exe" --service'
expect_value "$service_key" Start 0x2
expect_value "$service_key" ObjectName LocalSystem
expect_value "$service_key" DisplayName Merrowfen
expect_value "$service_key" Type 0x10
[ -z "$(reg_value "$run_key" Merrowfen)" ] || fail "the service form has a start entry"
expect_acl 'C:\ProgramData\Merrowfen' "" yes
expect_acl 'C:\ProgramData\Merrowfen\update_cache' "" yes
expect_acl 'C:\ProgramData\Merrowfen\metadata\root.json' "" no
expect_acl 'C:\Program Files\config.json' "" no
# The installer's `sc start` returns while the service is still starting.
expect_service_running() {
    local _
    for _ in $(seq 120); do
        wine net start | tr -d '\r' | grep -qx ' *Merrowfen' && return 0
        sleep 0.5
    done
    fail "the service is not running a minute after $1"
}
expect_service_running "the installation"
# A configuration and settings of the user's own: an installation over it keeps them.
printf '{"LOG_LEVEL": "INFO", "REPOSITORIES": []}\n' >"$drive/Program Files/config.json"
printf 'MERROWFEN_OVERDUE_MINUTES=600\n' >"$data_dir/merrowfen.env"
printf 'old log\n' >"$drive/Program Files/backup.log"
cp "$drive/Program Files/config.json" "$work/config.mine"
cp "$data_dir/merrowfen.env" "$work/env.mine"
wine "$work/setup-4.1.exe" /S || fail "4.1 over 4.0 failed"
expect_installed 4.1
cmp -s "$drive/Program Files/config.json" "$work/config.mine" || fail "the configuration was overwritten"
cmp -s "$data_dir/merrowfen.env" "$work/env.mine" || fail "merrowfen.env was overwritten"
grep -qx 'old log' "$drive/Program Files/backup.log" || fail "the log was emptied"
expect_value "$service_key" ImagePath '"C:\Program Files\Merrowfen\main.exe" --service'
expect_service_running "4.1 over 4.0"
uninstall
expect_uninstalled
cmp -s "$drive/Program Files/config.json" "$work/config.mine" || fail "the uninstaller changed the configuration"
wineserver -k >/dev/null 2>&1 || true

echo "== the log-on form: a wrong MODE refused, installed silently, kept by 4.1, changed to the service, removed"
new_prefix logon
status=0
wine "$work/setup-4.0.exe" /S /MODE=desktop || status=$?
[ "$status" = 2 ] || fail "MODE=desktop ended with status $status, expected 2"
[ ! -e "$install_dir" ] || fail "MODE=desktop installed something"
wine "$work/setup-4.0.exe" /S /MODE=logon || fail "the installer failed"
expect_installed 4.0
expect_value "$uninstall_key" MerrowfenForm logon
expect_value "$run_key" Merrowfen '"C:\Program Files\Merrowfen\merrowfen-logon.exe"'
expect_no_key "$service_key"
expect_acl 'C:\ProgramData\Merrowfen' write yes
expect_acl 'C:\ProgramData\Merrowfen\update_cache' write yes
expect_acl 'C:\Program Files\config.json' read no
expect_acl 'C:\Program Files\backup.log' write no
[ -f "$install_dir/merrowfen-logon.exe" ] || fail "merrowfen-logon.exe is not installed"
# An installation over it without MODE keeps its form; with MODE=service it becomes one.
wine "$work/setup-4.1.exe" /S || fail "4.1 over the log-on form failed"
expect_installed 4.1
expect_value "$run_key" Merrowfen '"C:\Program Files\Merrowfen\merrowfen-logon.exe"'
expect_no_key "$service_key"
wine "$work/setup-4.1.exe" /S /MODE=service || fail "the change to the service form failed"
expect_value "$uninstall_key" MerrowfenForm service
expect_value "$service_key" ImagePath '"C:\Program Files\Merrowfen\main.exe" --service'
[ -z "$(reg_value "$run_key" Merrowfen)" ] || fail "the service form kept the start entry"
uninstall
expect_uninstalled
wineserver -k >/dev/null 2>&1 || true

echo "== the service as a user gets it: configured, backing up, updating itself to 4.1, removed"
# How long a hand-over waits for the new program's start: for the 4.1 that does not start,
# which waits it out, the shortest the setting takes; for the real 4.1, long enough for it
# to come up under wine on a loaded machine.
broken_start_seconds=10
start_seconds=60
# The settings file $1 with the hand-over's wait set to $2 seconds.
set_start_seconds() {
    sed -i '/^MERROWFEN_UPDATE_START_SECONDS=/d' "$1"
    printf 'MERROWFEN_UPDATE_START_SECONDS=%s\r\n' "$2" >>"$1"
}
# The update server, as the installation's settings will name it.
bash merrowfen/tests/helpers/make_test_ca.sh "$work/ca"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
bash merrowfen/tests/helpers/serve_https.sh "$work/nginx" "$work/repo" "$port" "$work/ca" &
server_pid=$!
for _ in $(seq 50); do [ -e "$work/nginx/nginx.pid" ] && break; sleep 0.1; done
[ -e "$work/nginx/nginx.pid" ] || fail "the update server did not start"

new_prefix service-run
console_log="$drive/Program Files/merrowfen-console.log"
# The main.exe processes of this prefix, the service's and any other.
programs_running() {
    local p n=0
    for p in /proc/[0-9]*; do
        [ "$(cat "$p/comm" 2>/dev/null)" = main.exe ] || continue
        tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX" && n=$((n + 1))
    done
    echo "$n"
}
# How often the console log holds a text, in the lines after the first $log_from.
log_from=0
logged() {
    tail -n "+$((log_from + 1))" "$console_log" | grep -cF -- "$1" || true
}
wait_logged() {
    local text=$1 times=$2 seconds=$3 _
    for _ in $(seq $((seconds * 2))); do
        [ "$(logged "$text")" -ge "$times" ] && return 0
        sleep 0.5
    done
    fail "'$text' is not in the console log $times time(s) after ${seconds}s:
$(tr -d '\r' <"$console_log")"
}
# Waits up to $1 seconds for a command to succeed.
within_seconds() {
    local seconds=$1 _
    shift
    for _ in $(seq $((seconds * 2))); do
        "$@" && return 0
        sleep 0.5
    done
    return 1
}
# Waits up to $2 seconds for the install log to hold $1.
wait_install_log() {
    within_seconds "$2" grep -qF -- "$1" "$install_dir/install.log"
}
# The service stopped and started again, as an administrator does after changing its
# settings. wine's `net stop` waits for the stop; its `net start` right after a stop may
# find the service manager not yet ready for it, so it is tried again a while.
restart_service() {
    local _
    wine net stop Merrowfen >/dev/null 2>&1 || fail "net stop Merrowfen failed"
    for _ in $(seq 120); do
        [ "$(programs_running)" = 0 ] && break
        sleep 0.5
    done
    [ "$(programs_running)" = 0 ] || fail "main.exe still runs a minute after net stop"
    for _ in $(seq 30); do
        wine net start Merrowfen >/dev/null 2>&1 && return 0
        sleep 2
    done
    fail "net start Merrowfen failed"
}

wine "$work/setup-4.0.exe" /S || fail "the installer failed"
expect_installed 4.0
expect_service_running "the installation"
# What the user makes: a repository for the backups, the configuration and the settings.
export RESTIC_PASSWORD=dienst-geheim-7 RESTIC_CACHE_DIR="$work/restic-cache"
restic init --repo "$drive/backup-repo" >/dev/null
# The backup is of the folder the installer made (FILES_TO_BACKUP lists paths split at
# spaces, so not of the installation's own folder).
cat >"$drive/Program Files/config.json" <<'JSON'
{"LOG_LEVEL": "INFO", "REPOSITORIES": [{"REPO_NAME": "Dienst", "REPO_BACKEND": "LOCAL",
  "REPO_URL": "C:\\backup-repo", "RESTIC_PASSWORD": "dienst-geheim-7", "RESTIC_PACK_SIZE": "16",
  "FILES_TO_BACKUP": "C:\\ProgramData\\Merrowfen", "EXCLUDE_FILES": "", "BACKUP_INTERVAL": 600}]}
JSON
cp "$drive/Program Files/config.json" "$work/config.service"
# The settings file where the service reads it. A service under wine gets C:\users\Public
# as %PROGRAMDATA% (a program started in the session, the installer among them, gets
# C:\ProgramData; on Windows both are C:\ProgramData), so under wine the settings of a
# service lie there, in a folder of the program's own as the installer makes it.
service_data="$drive/users/Public/Merrowfen"
mkdir -p "$service_data"
chmod 700 "$service_data"
printf 'MERROWFEN_STATUS_FILE=C:\\users\\Public\\Merrowfen\\status.json\r\n' >"$service_data/merrowfen.env"
restart_service
wait_logged "INFO:root:Backupprozess beendet" 1 180
[ "$(logged "Einstellungen der Installation aus C:\\users\\Public\\Merrowfen\\merrowfen.env gelesen.")" -ge 1 ] ||
    fail "the service did not read its settings file"
[ "$(logged "Als Windows-Dienst gestartet")" -ge 1 ] || fail "the program did not run as the service"
[ "$(logged "ERROR:scheduler")" = 0 ] || fail "the backup failed: $(tr -d '\r' <"$console_log")"
[ "$(restic snapshots --repo "$drive/backup-repo" --json | /usr/bin/python3 -c 'import json, sys; print(len(json.load(sys.stdin)))')" = 1 ] ||
    fail "the repository holds no single snapshot"
# Read whole first: restic writes its list line by line, and a grep -q that has found the
# file and ended makes restic's next line fail with SIGPIPE, which pipefail takes for a miss.
listing=$(restic ls --repo "$drive/backup-repo" latest) || fail "restic ls of the snapshot failed"
grep -q '/merrowfen.env$' <<<"$listing" ||
    fail "the snapshot does not hold the installer's settings file: $listing"
for _ in $(seq 60); do grep -qs Dienst "$service_data/status.json" && break; sleep 0.5; done
grep -qs Dienst "$service_data/status.json" || fail "the service wrote no status of the repository"

# The update server in the settings, offering the 4.1 that does not start: 4.0 finds it
# at its next start and hands over to its batch, which stops the service, keeps the
# installation's files, copies the release and starts the service, which does not come
# up. After the wait (short here) the batch stops it, puts the files back and starts 4.0
# again, which says once that it does not install that release again. Schannel matches
# DNS names only, hence localhost.
ca_file="$work/ca/ca.pem"
printf 'MERROWFEN_UPDATE_HOST=localhost:%s\r\nMERROWFEN_CA_FILE=Z:%s\r\n' \
    "$port" "${ca_file//\//\\}" >>"$service_data/merrowfen.env"
set_start_seconds "$service_data/merrowfen.env" "$broken_start_seconds"
started_at=$SECONDS
publish "Startet nicht" "$work/release-broken"
rm -rf "$work/files-4.0"
cp -a "$install_dir" "$work/files-4.0"
# What the starts before logged (their failed update checks without a host among it) is
# not counted.
log_from=$(wc -l <"$console_log")
restart_service
# (Logged at ERROR once, by the start-up check; the update-check job's at DEBUG.)
not_again="Release 4.1 was installed before, but this program still reports version 4.0: it is not installed again until the server offers another release."
wait_logged "$not_again" 1 $((broken_start_seconds + 240))
wait_logged "INFO:root:Backupprozess beendet" 1 180
expect_service_running "the rollback"
[ "$(logged "ERROR:app:$not_again")" = 1 ] || fail "4.0 did not say once that it does not install 4.1 again"
[ "$(logged "INFO:main:Merrowfen 4.0")" = 2 ] || fail "4.0 did not start again after the rollback"
[ "$(logged "INFO:main:Merrowfen 4.1")" = 0 ] || fail "a 4.1 that cannot start logged something"
diff -r --exclude=install.log "$work/files-4.0" "$install_dir" >&2 ||
    fail "the files after the rollback are not 4.0's"
expect_value "$uninstall_key" DisplayVersion 4.0
for said in "Release 4.1 did not report its start within $broken_start_seconds seconds" \
    "Rolled back to 4.0, which is started again."; do
    grep -qF "$said" "$install_dir/install.log" ||
        fail "install.log does not say what the batch did: $(tr -d '\r' <"$install_dir/install.log")"
done
[ "$(programs_running)" = 1 ] || fail "$(programs_running) main.exe run after the rollback, not one"
[ "$(restic snapshots --repo "$drive/backup-repo" --json | /usr/bin/python3 -c 'import json, sys; print(len(json.load(sys.stdin)))')" = 2 ] ||
    fail "4.0 did not back up again after the rollback"
echo "# the service's release that does not start took $((SECONDS - started_at)) s"

# The real 4.1 on the server: 4.0 finds it at its next start, hands over to its batch,
# which stops the service, copies the release, starts the service and sees 4.1 come up,
# and sets the version of "Apps & features".
publish "Neue Version aus dem Installationstest" "$work/release-4.1"
set_start_seconds "$service_data/merrowfen.env" "$start_seconds"
log_from=$(wc -l <"$console_log")
restart_service
wait_logged "INFO:main:Merrowfen 4.1" 1 300
expect_service_running "the self-update"
cmp -s "$install_dir/main.exe" "$work/main-4.1.exe" || fail "main.exe is not 4.1's after the update"
# 4.1 says its version before its first update check and reports its start after it; the
# batch looks for that once a second.
wait_install_log "Release 4.1 has started." $((start_seconds + 15)) ||
    fail "the batch did not see 4.1 start: $(tr -d '\r' <"$install_dir/install.log")"
# Removed by the batch right after that line.
gone() { [ ! -e "$1" ]; }
within_seconds 30 gone "$service_data/update_cache/rollback" ||
    fail "the kept files are still in the update cache"
expect_value "$uninstall_key" DisplayVersion 4.1
[ "$(logged "Dienst Merrowfen übergibt an das Update und meldet sich beendet.")" = 1 ] ||
    fail "the service did not hand over once: $(tr -d '\r' <"$console_log")"
[ "$(logged "Update fehlgeschlagen")" = 0 ] || fail "the update failed: $(tr -d '\r' <"$console_log")"
[ "$(programs_running)" = 1 ] || fail "$(programs_running) main.exe run after the update, not one"
[ ! -e "$install_dir/main.exe.old" ] || fail "the update left main.exe.old"
cmp -s "$drive/Program Files/config.json" "$work/config.service" || fail "the update changed the configuration"
uninstall
expect_uninstalled
[ "$(programs_running)" = 0 ] || fail "main.exe still runs after the uninstall"
cmp -s "$drive/Program Files/config.json" "$work/config.service" || fail "the uninstaller changed the configuration"
grep -qF "INFO:main:Merrowfen 4.1" "$console_log" || fail "the uninstaller emptied the console log"
[ -s "$drive/Program Files/backup.log" ] || fail "the uninstaller emptied the log"
[ -f "$service_data/merrowfen.env" ] || fail "the uninstaller removed the service's settings"
wineserver -k >/dev/null 2>&1 || true

echo "== the log-on form updating itself: started as its start entry starts it, a 4.1 that does not start rolled back, the real 4.1 hidden again"
new_prefix logon-run
console_log="$drive/Program Files/merrowfen-console.log"
log_from=0
wine "$work/setup-4.0.exe" /S /MODE=logon || fail "the installer failed"
expect_installed 4.0
# Only settings: the example configuration schedules nothing, and the update check runs
# at every start. A program started in the session reads C:\ProgramData, where the
# installer made the settings file.
printf 'MERROWFEN_UPDATE_HOST=localhost:%s\r\nMERROWFEN_CA_FILE=Z:%s\r\n' \
    "$port" "${ca_file//\//\\}" >>"$data_dir/merrowfen.env"
set_start_seconds "$data_dir/merrowfen.env" "$broken_start_seconds"
start_entry="$(reg_value "$run_key" Merrowfen)"
# As the log-on starts it: no console, no standard handles, some other directory.
start_at_logon() {
    wine start /d 'C:\windows' "${start_entry//\"/}" </dev/null >/dev/null 2>&1 ||
        fail "the start entry $start_entry did not start"
}
# First the 4.1 that does not start again: rolled back, 4.0 started hidden again by its
# own merrowfen-logon.exe.
started_at=$SECONDS
publish "Startet nicht" "$work/release-broken"
rm -rf "$work/files-4.0"
cp -a "$install_dir" "$work/files-4.0"
start_at_logon
wait_logged "$not_again" 1 $((broken_start_seconds + 240))
[ "$(logged "INFO:main:Merrowfen 4.0")" = 2 ] || fail "4.0 did not start again after the rollback"
[ "$(logged "INFO:main:Merrowfen 4.1")" = 0 ] || fail "a 4.1 that cannot start logged something"
diff -r --exclude=install.log "$work/files-4.0" "$install_dir" >&2 ||
    fail "the files after the rollback are not 4.0's"
grep -qF "Rolled back to 4.0, which is started again." "$install_dir/install.log" ||
    fail "install.log does not say what the batch did: $(tr -d '\r' <"$install_dir/install.log")"
for p in /proc/[0-9]*; do
    [ "$(cat "$p/comm" 2>/dev/null)" = main.exe ] || continue
    tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
    tr '\0' '\n' <"$p/cmdline" | grep -qx -- --logon || fail "a main.exe runs without --logon after the rollback"
done
[ "$(programs_running)" = 1 ] || fail "$(programs_running) main.exe run after the rollback, not one"
[ "$(logged "ERROR:app:$not_again")" = 1 ] || fail "4.0 did not say once that it does not install 4.1 again"
echo "# the log-on form's release that does not start took $((SECONDS - started_at)) s"
# The real 4.1 again; the user logs on anew (the program that runs is ended first).
wine "C:\\Program Files\\Merrowfen\\main.exe" --installer-step end-programs 'C:\Program Files\Merrowfen' >/dev/null ||
    fail "the running 4.0 could not be ended"
for _ in $(seq 60); do [ "$(programs_running)" = 0 ] && break; sleep 0.5; done
publish "Neue Version aus dem Installationstest" "$work/release-4.1"
set_start_seconds "$data_dir/merrowfen.env" "$start_seconds"
log_from=$(wc -l <"$console_log")
start_at_logon
wait_logged "INFO:main:Merrowfen 4.1" 1 300
cmp -s "$install_dir/main.exe" "$work/main-4.1.exe" || fail "main.exe is not 4.1's after the update"
cmp -s "$install_dir/merrowfen-logon.exe" "$work/release-4.1/merrowfen-logon.exe" ||
    fail "merrowfen-logon.exe is not 4.1's after the update"
[ "$(logged "Update fehlgeschlagen")" = 0 ] || fail "the update failed: $(tr -d '\r' <"$console_log")"
[ "$(logged "Als Windows-Dienst gestartet")" = 0 ] || fail "the log-on form ran as the service"
[ "$(logged "INFO:main:Merrowfen 4.0")" = 1 ] || fail "4.0 did not run once before the update"
# 4.1 was started by the new merrowfen-logon.exe, which starts the program in its form.
running=0
for p in /proc/[0-9]*; do
    [ "$(cat "$p/comm" 2>/dev/null)" = main.exe ] || continue
    tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
    tr '\0' '\n' <"$p/cmdline" | grep -qx -- --logon || fail "a main.exe runs without --logon"
    running=$((running + 1))
done
[ "$running" = 1 ] || fail "$running main.exe run after the update, not one"
uninstall
expect_uninstalled
[ "$(programs_running)" = 0 ] || fail "main.exe still runs after the uninstall"
grep -qF "INFO:main:Merrowfen 4.1" "$console_log" || fail "the uninstaller emptied the console log"
wineserver -k >/dev/null 2>&1 || true

echo "access lists read back as set: $acl_checked; not kept by wine: $acl_unseen"
echo "windows installer: ok"
