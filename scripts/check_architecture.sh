#!/usr/bin/env bash
# Checks ARCHITECTURE.md's table of catch sites against the code: every file of the
# program's sources that holds a catch clause is in the table with the number it holds,
# and every file of the table holds that many. Prints "architecture: ok" or what differs.
set -euo pipefail
cd "$(dirname "$0")/.."

sources=(merrowfen/app merrowfen/base merrowfen/tuf merrowfen/main.cpp merrowfen/tuf_main.cpp)
declare -A documented actual
while IFS='|' read -r _ file count _; do
    file="$(echo "$file" | tr -d ' `')"
    count="$(echo "$count" | tr -d ' ')"
    [[ "$file" == merrowfen/* && "$count" =~ ^[0-9]+$ ]] && documented[$file]=$count
done < ARCHITECTURE.md
while IFS=: read -r file count; do
    actual[$file]=$count
done < <(git grep -c 'catch (' -- "${sources[@]}" || true)

status=0
for file in "${!actual[@]}"; do
    if [ "${documented[$file]:-}" != "${actual[$file]}" ]; then
        echo "architecture: $file holds ${actual[$file]} catch clauses, ARCHITECTURE.md says ${documented[$file]:-none}" >&2
        status=1
    fi
done
for file in "${!documented[@]}"; do
    if [ -z "${actual[$file]:-}" ]; then
        echo "architecture: ARCHITECTURE.md names $file with ${documented[$file]} catch clauses; it holds none" >&2
        status=1
    fi
done
[ "$status" = 0 ] && echo "architecture: ok"
exit "$status"
