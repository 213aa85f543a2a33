// archive_api.hpp — the libarchive functions the program calls, reached through one
// table. On Linux libarchive is loaded when the first release is packed or unpacked
// (archive_api_posix.cpp): it brings libxml2, ICU and a dozen compressors that a program
// which only backs up never maps. The Windows build links it (archive_api_win32.cpp).
// Any thread; the table is immutable once made. Fields drop the `archive_` prefix.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#define MERROWFEN_ARCHIVE_FUNCTIONS(X) \
    X(entry_copy_pathname)             \
    X(entry_copy_pathname_w)           \
    X(entry_filetype)                  \
    X(entry_free)                      \
    X(entry_hardlink)                  \
    X(entry_new)                       \
    X(entry_pathname)                  \
    X(entry_perm)                      \
    X(entry_set_filetype)              \
    X(entry_set_mtime)                 \
    X(entry_set_perm)                  \
    X(entry_set_size)                  \
    X(error_string)                    \
    X(read_data_block)                 \
    X(read_free)                       \
    X(read_new)                        \
    X(read_next_header)                \
    X(read_open_filename)              \
    X(read_open_filename_w)            \
    X(read_support_filter_gzip)        \
    X(read_support_format_tar)         \
    X(write_add_filter_gzip)           \
    X(write_close)                     \
    X(write_data)                      \
    X(write_data_block)                \
    X(write_disk_new)                  \
    X(write_disk_set_options)          \
    X(write_finish_entry)              \
    X(write_free)                      \
    X(write_header)                    \
    X(write_new)                       \
    X(write_open_filename)             \
    X(write_open_filename_w)           \
    X(write_set_format_pax_restricted)

namespace merrowfen::tuf {

struct ArchiveApi {
// NOLINTNEXTLINE(bugprone-macro-parentheses): the argument is a name
#define MERROWFEN_ARCHIVE_FIELD(name) decltype(&::archive_##name) name = nullptr;
    MERROWFEN_ARCHIVE_FUNCTIONS(MERROWFEN_ARCHIVE_FIELD)
#undef MERROWFEN_ARCHIVE_FIELD
};

// The table, libarchive loaded on the first call; throws base::Error saying what is
// missing when it cannot be loaded (the next call tries again).
const ArchiveApi& libarchive();

}  // namespace merrowfen::tuf
