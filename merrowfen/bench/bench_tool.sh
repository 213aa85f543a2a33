#!/bin/sh
# The backup tool the program runs as ./merrowfen_linux_64 in the benchmarks. A shell
# script rather than a compiled helper, so the figures need nothing built but the program;
# its own start (a few milliseconds) is small beside what each figure measures.
#   BENCH_RECORD_DIR  a "backup" call writes its environment there, one file per repository
#   BENCH_TOOL_SLEEP  seconds a "backup" call waits before it writes its output
#   BENCH_TOOL_LINES  file a "backup" call writes to standard output (it ends with the
#                     summary); without it one summary line is written
case " $* " in
*" backup "*) ;;
*) exit 0 ;; # unlock: nothing to remove
esac

url=
prev=
for arg in "$@"; do
    [ "$prev" = "-r" ] && url=$arg
    prev=$arg
done

if [ -n "${BENCH_RECORD_DIR:-}" ]; then
    name=$(basename "$url")
    # Written under a temporary name and renamed, so a reader never sees half a file.
    { echo "BENCH_URL=$url"; echo "BENCH_START=$(date +%s.%N)"; env; } >"$BENCH_RECORD_DIR/.$name"
    mv "$BENCH_RECORD_DIR/.$name" "$BENCH_RECORD_DIR/$name.env"
fi
[ -n "${BENCH_TOOL_SLEEP:-}" ] && sleep "$BENCH_TOOL_SLEEP"
if [ -n "${BENCH_TOOL_LINES:-}" ]; then
    exec cat "$BENCH_TOOL_LINES"
fi
echo '{"message_type":"summary","files_new":1,"files_changed":0,"files_unmodified":0,"dirs_new":0,"dirs_changed":0,"dirs_unmodified":0,"data_blobs":1,"tree_blobs":1,"data_added":100,"total_files_processed":1,"total_bytes_processed":100,"total_duration":0.01,"snapshot_id":"0123abcd"}'
