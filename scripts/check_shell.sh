#!/usr/bin/env bash
# Runs shellcheck on every shell script of the repository: the scripts, the test helpers,
# the packages' maintainer scripts and CI's entry point. Any finding, of any severity,
# fails; a finding that is meant carries a `# shellcheck disable=` with its reason.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts=()
while IFS= read -r -d '' f; do
    case "$f" in
        *.sh) scripts+=("$f") ;;
        *) head -n 1 -- "$f" | grep -qE '^#!.*\b(ba|da)?sh\b' && scripts+=("$f") ;;
    esac
done < <(git ls-files -z)

shellcheck --external-sources --severity=style "${scripts[@]}"
echo "shellcheck: ${#scripts[@]} scripts, no finding"
