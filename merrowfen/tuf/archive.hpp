// archive.hpp — a release archive (.tar.gz) unpacked with libarchive into a fresh
// directory, and packed for the repository tool. A release holds only directories and
// regular files: no links of either kind (a link, or a chain of them, is the one way an
// entry could name something outside the release), no absolute names, no "..". Modes
// are the program's own (0755 for directories and executables, 0644 else; no owners), and
// the size and number of entries are bounded. Any thread, one call per directory.
#pragma once

#include <cstdint>
#include <filesystem>

namespace merrowfen::tuf {

struct UnpackLimits {
    // A release is the program and its few files: a few MiB, a handful of entries.
    std::uint64_t max_total_bytes = std::uint64_t{512} << 20;
    std::uint64_t max_entries = 4096;
};

// Unpacks `archive` into `destination`, which must not exist yet; its parent may lie
// behind symbolic links (/opt -> var/opt). Throws FormatError for an unsafe, broken or
// oversized archive; nothing of it is left behind then.
void unpack_release(const std::filesystem::path& archive, const std::filesystem::path& destination,
                    const UnpackLimits& limits = {});

// Packs the files below `source` (relative names, modes kept) as a gzip-compressed tar.
// Throws TufError for a link or a special file below `source`: unpacking refuses them.
void pack_release(const std::filesystem::path& source, const std::filesystem::path& archive);

}  // namespace merrowfen::tuf
