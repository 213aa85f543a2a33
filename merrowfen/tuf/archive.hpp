// archive.hpp — a release archive (.tar.gz) unpacked with libarchive into a fresh
// directory, refusing absolute paths, ".." and links that point outside; and packed
// for the repository tool. Any thread, one call per directory.
#pragma once

#include <filesystem>

namespace merrowfen::tuf {

// Unpacks `archive` into `destination`, which must not exist yet. Throws FormatError
// for an unsafe or broken archive; nothing of it is left behind then.
void unpack_release(const std::filesystem::path& archive, const std::filesystem::path& destination);

// Packs the files below `source` (relative names, modes kept) as a gzip-compressed tar.
void pack_release(const std::filesystem::path& source, const std::filesystem::path& archive);

}  // namespace merrowfen::tuf
