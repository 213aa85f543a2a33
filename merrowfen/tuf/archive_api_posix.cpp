#include "tuf/archive_api.hpp"

#include "base/system_library.hpp"

namespace merrowfen::tuf {

namespace {

ArchiveApi load_libarchive() {
    const base::SystemLibrary library = base::open_system_library("libarchive.so.13");
    ArchiveApi api;
#define MERROWFEN_ARCHIVE_LOAD(name) \
    api.name = reinterpret_cast<decltype(api.name)>(library.symbol("archive_" #name));
    MERROWFEN_ARCHIVE_FUNCTIONS(MERROWFEN_ARCHIVE_LOAD)
#undef MERROWFEN_ARCHIVE_LOAD
    return api;
}

}  // namespace

const ArchiveApi& libarchive() {
    // Made once, by whichever thread comes first; made again next time if loading threw.
    static const ArchiveApi api = load_libarchive();
    return api;
}

}  // namespace merrowfen::tuf
