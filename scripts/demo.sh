#!/usr/bin/env bash
# Installs what is needed, builds, prepares a demo setup under bin/ and starts the
# program there: a LOCAL restic repository in bin/demo-repo backing up bin/demo-data
# at start and every 5 minutes, a mail catcher with implicit TLS that shows every report
# mail it takes, and an HTTPS update server holding the signed TUF repository deploy/repo.
# Both servers listen on 127.0.0.1 only, with a CA made anew for each run in bin/demo-tls.
# Idempotent; Ctrl-C stops the program and both servers.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install_deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target merrowfen merrowfen-repo

bin="$root/bin"
# A demo that is still running holds the program's lock; this one would pull its
# certificates and mails away from under it.
if ! flock -n "$bin/merrowfen.lock" true 2>/dev/null; then
    echo "demo: Merrowfen already runs from $bin (see $bin/merrowfen.lock); stop it first" >&2
    exit 1
fi

mkdir -p "$bin/Merrowfen" "$bin/demo-data/Dokumente"
install -m 0755 /usr/bin/restic "$bin/Merrowfen/merrowfen_linux_64"
[ -f "$bin/demo-data/Dokumente/hallo.txt" ] || echo "Hallo von Merrowfen" > "$bin/demo-data/Dokumente/hallo.txt"
date > "$bin/demo-data/zuletzt-gestartet.txt"

password_file="$bin/demo-password"
if [ ! -f "$password_file" ]; then
    (umask 077; head -c 18 /dev/urandom | base64 > "$password_file")
fi
password=$(cat "$password_file")
if [ ! -f "$bin/demo-repo/config" ]; then
    RESTIC_PASSWORD="$password" restic init --repo "$bin/demo-repo"
fi

(umask 077; cat > "$bin/config.json" <<JSON
{
  "LOG_LEVEL": "INFO",
  "REPOSITORIES": [
    {
      "REPO_NAME": "Demo",
      "REPO_BACKEND": "LOCAL",
      "REPO_URL": "$bin/demo-repo",
      "RESTIC_PASSWORD": "$password",
      "RESTIC_PACK_SIZE": "16",
      "FILES_TO_BACKUP": "'$bin/demo-data'",
      "EXCLUDE_FILES": "*.tmp",
      "BACKUP_INTERVAL": 5
    }
  ]
}
JSON
)

# The update repository. A development build trusts the root in deploy/repo (named by
# deploy/repo_settings.json), so the demo serves that one: made here when there is none,
# a developer's own kept as it is and only re-signed so that no metadata has expired.
repo_tool="$root/build/dev/deploy/merrowfen-repo"
can_sign=false
if [ ! -f deploy/repo/metadata/root.json ]; then
    if [ -n "$(ls -A deploy/keys 2>/dev/null)" ]; then
        echo "demo: deploy/keys holds keys but deploy/repo has no repository; the demo would" \
            "replace those keys. Move deploy/keys aside and run the demo again." >&2
        exit 1
    fi
    "$repo_tool" init
    can_sign=true
elif [ -f deploy/keys/targets.pem ] && [ -f deploy/keys/snapshot.pem ] && [ -f deploy/keys/timestamp.pem ]; then
    "$repo_tool" refresh
    can_sign=true
else
    echo "demo: deploy/keys lacks a signing key; serving deploy/repo as it is"
fi
version=$(sed -n 's/^MERROWFEN_VERSION:STRING=//p' build/dev/CMakeCache.txt)
# A newer release would be installed over bin/Merrowfen: that is no demo.
/usr/bin/python3 - deploy/repo/metadata "$version" <<'PY'
import glob, json, os, re, sys

metadata, own = sys.argv[1], sys.argv[2]
def key(version):
    numbers = [int(n) for n in version.split(".")]
    while len(numbers) > 1 and numbers[-1] == 0:
        numbers.pop()
    return numbers
newest = max(glob.glob(os.path.join(metadata, "*.targets.json")),
             key=lambda f: int(os.path.basename(f).split(".")[0]))
with open(newest) as f:
    names = json.load(f)["signed"]["targets"]
newer = [m[1] for m in (re.fullmatch(r"Merrowfen-([0-9]+(?:\.[0-9]+)*)\.tar\.gz", n) for n in names)
         if m and key(m[1]) > key(own)]
if newer:
    sys.exit(f"demo: deploy/repo offers release {', '.join(newer)}, newer than this build's {own};"
             " the demo would install it over bin/Merrowfen. Move deploy/repo and deploy/keys"
             " aside (the demo then makes a repository of its own) and run it again.")
PY
# Copied again from deploy/repo by the program, so a repository made anew since the last
# run is trusted and no version seen before counts as a rollback.
rm -rf "$bin/Merrowfen/update_cache"

# Servers run in the background, so they ignore the terminal's Ctrl-C: the traps end
# them (and the re-signing below), whichever way this script ends.
servers=()
stop_servers() {
    for pid in "${servers[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${servers[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_servers EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Prints the port a server wrote into its ready file. Arguments: PID FILE NAME.
wait_ready() {
    for _ in $(seq 300); do
        if [ -s "$2" ]; then cat "$2"; return 0; fi
        if ! kill -0 "$1" 2>/dev/null; then echo "demo: the $3 did not start" >&2; return 1; fi
        sleep 0.1
    done
    echo "demo: the $3 did not start within 30 s" >&2
    return 1
}

tls="$bin/demo-tls"
rm -rf "$tls"
bash merrowfen/tests/helpers/make_test_ca.sh "$tls" 365
# Nothing more is signed with it: without its key nobody can make another certificate
# that the program, given this CA, would trust.
rm -f "$tls/ca.key" "$tls/ca.srl" "$tls/server.csr"

mail="$bin/demo-mail"
mkdir -p "$mail"
[ -f "$mail/password" ] || (umask 077; head -c 18 /dev/urandom | base64 > "$mail/password")
rm -rf "$mail/inbox" "$mail/ready"
mkdir -p "$mail/inbox"
/usr/bin/python3 merrowfen/tests/helpers/smtp_server.py --cert "$tls/server.pem" \
    --key "$tls/server.key" --user merrowfen --password-file "$mail/password" \
    --out "$mail/inbox" --ready "$mail/ready" --print &
pid=$!
servers+=("$pid")
mail_port=$(wait_ready "$pid" "$mail/ready" "mail catcher")

update="$bin/demo-update"
mkdir -p "$update"
rm -f "$update/ready"
/usr/bin/python3 scripts/demo_update_server.py --root "$root/deploy/repo" \
    --cert "$tls/server.pem" --key "$tls/server.key" --ready "$update/ready" &
pid=$!
servers+=("$pid")
update_port=$(wait_ready "$pid" "$update/ready" "update server")
# The timestamp lasts a day: re-signed as an update server's own job would, so a demo
# left running keeps passing its update checks.
if $can_sign; then
    (
        trap 'kill "$nap" 2>/dev/null; exit 0' TERM
        while :; do
            sleep 21600 &
            nap=$!
            wait "$nap"
            "$repo_tool" refresh >/dev/null
        done
    ) &
    servers+=("$!")
fi

echo "Mail catcher on 127.0.0.1:$mail_port (implicit TLS): shows each mail here, keeps it in $mail/inbox"
echo "Update server on https://127.0.0.1:$update_port/merrowfen/ for deploy/repo: nothing newer than" \
    "$version, so the update checks install nothing and log no result; each request shows here"
cd "$bin/Merrowfen"
echo "Starting Merrowfen in $(pwd) with ../config.json (Ctrl-C stops it and both servers)"
MERROWFEN_UPDATE_HOST="127.0.0.1:$update_port" \
    MERROWFEN_CA_FILE="$tls/ca.pem" \
    MERROWFEN_SMTP_SERVER="127.0.0.1:$mail_port" \
    MERROWFEN_SMTP_SENDER="merrowfen@localhost" \
    MERROWFEN_SMTP_DESTINATION="admin@localhost" \
    MERROWFEN_SMTP_USERNAME="merrowfen" \
    MERROWFEN_SMTP_PASSWORD_FILE="$mail/password" \
    "$root/build/dev/merrowfen/merrowfen"
