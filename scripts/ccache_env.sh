# shellcheck shell=bash
# Sourced: every compiler the test command starts, the cross compiler and the builds the
# tests make themselves included, runs through ccache. The cache lies beside the Windows
# libraries' (MERROWFEN_CACHE_DIR), and paths below the checkout are taken relative to it
# (base_dir, and the working directory left out of the hash), so a fresh clone in another
# folder finds the entries an earlier one made. The depend mode takes the included files from
# the compiler's own dependency output (Ninja asks for it), so a miss costs no second run of
# the preprocessor; the program uses neither __DATE__ nor __TIME__.
if command -v ccache >/dev/null 2>&1; then
    export CCACHE_DIR="${MERROWFEN_CACHE_DIR:-/var/cache/merrowfen}/ccache"
    export CCACHE_BASEDIR="$PWD"
    export CCACHE_NOHASHDIR=1
    export CCACHE_DEPEND=1
    export CCACHE_SLOPPINESS=time_macros,include_file_mtime,include_file_ctime
    export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
    export CMAKE_C_COMPILER_LAUNCHER=ccache
    export CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
