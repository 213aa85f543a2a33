# shellcheck shell=bash
# Sourced: the wine settings every Windows test uses. A private prefix (never the
# user's ~/.wine), no Mono/Gecko offers, wine's own chatter off, and no display unless
# a test starts one. wine_start creates the prefix and starts a persistent wineserver
# detached from the caller's pipes; it is stopped when the calling script exits.
export WINEPREFIX="${MERROWFEN_WINEPREFIX:-$PWD/build/wine}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY

wine_start() {
    mkdir -p "$WINEPREFIX"
    # A server an earlier step left on this prefix may still be ending; the persistent one
    # asked for next would then find it, start nothing, and the first test would meet a
    # server going away. So it is ended and waited for first.
    wineserver -k </dev/null >/dev/null 2>&1 || true
    wineserver -w </dev/null >/dev/null 2>&1 || true
    wineserver -p </dev/null >/dev/null 2>&1 || true
    wine wineboot -i </dev/null >/dev/null 2>&1
    trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
}
