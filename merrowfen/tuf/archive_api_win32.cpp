#include "tuf/archive_api.hpp"

namespace merrowfen::tuf {

// The Windows build links libarchive statically: nothing to load.
const ArchiveApi& libarchive() {
    static const ArchiveApi api = [] {
        ArchiveApi linked;
#define MERROWFEN_ARCHIVE_LINKED(name) linked.name = &::archive_##name;
        MERROWFEN_ARCHIVE_FUNCTIONS(MERROWFEN_ARCHIVE_LINKED)
#undef MERROWFEN_ARCHIVE_LINKED
        return linked;
    }();
    return api;
}

}  // namespace merrowfen::tuf
