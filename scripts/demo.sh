#!/usr/bin/env bash
# Installs what is needed, builds, prepares a demo setup under bin/ and starts the
# program there: a LOCAL restic repository in bin/demo-repo backing up bin/demo-data
# at start and every 5 minutes. Idempotent; Ctrl-C stops the program.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install_deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target merrowfen

bin="$root/bin"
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

cd "$bin/Merrowfen"
echo "Starting Merrowfen in $(pwd) with ../config.json (Ctrl-C stops it)"
exec "$root/build/dev/merrowfen/merrowfen"
