#!/usr/bin/env bash
# The layers depend one way only: base <- tuf <- app <- main.cpp.
set -euo pipefail
cd "$(dirname "$0")/../merrowfen"
bad=$( { grep -rnE '#include "(tuf|app)/' base || true; grep -rnE '#include "app/' tuf || true; } )
if [ -n "$bad" ]; then
    echo "A lower layer includes a higher one:" >&2
    echo "$bad" >&2
    exit 1
fi
echo "layers: ok"
