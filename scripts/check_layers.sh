#!/usr/bin/env bash
# The layers depend one way only: base <- tuf <- app <- main.cpp. The update client (tuf/)
# installs any program, so it names nothing of this one either: not its executable, not
# its backup tool, not a setting of its installation. Those come in from app/.
set -euo pipefail
cd "$(dirname "$0")/../merrowfen"
bad=$( { grep -rnE '#include "(tuf|app)/' base || true; grep -rnE '#include "app/' tuf || true; } )
if [ -n "$bad" ]; then
    echo "A lower layer includes a higher one:" >&2
    echo "$bad" >&2
    exit 1
fi

# The installation's settings, from their one list (the quoted variable names).
mapfile -t settings < <(sed -n '/^#define MERROWFEN_INSTALLATION_SETTINGS/,/^$/p' app/installation.hpp |
    grep -oE '"MERROWFEN_[A-Z0-9_]+"' | tr -d '"')
if [ ${#settings[@]} -lt 10 ]; then
    echo "check_layers.sh: the list of the installation's settings in app/installation.hpp was not found" >&2
    exit 1
fi
names=(main.exe merrowfen_windows_64 merrowfen_linux_64 "${settings[@]}")
patterns=()
for name in "${names[@]}"; do patterns+=(-e "$name"); done
bad=$(grep -rnwF "${patterns[@]}" tuf || true)
if [ -n "$bad" ]; then
    echo "The update client names this program (let app/ hand such names in):" >&2
    echo "$bad" >&2
    exit 1
fi
echo "layers: ok"
