/*
 * Checks, before any hand-over, that copying the release over the installation writes nothing
 * outside it. Each release entry is followed step by step into dst_dir, and any existing link on
 * the way must resolve within the resolved installation root. A link in the release must land
 * there too.
 */
#include "app/update/release_check.hpp"

#include <system_error>

#include "base/error.hpp"
#include "base/text.hpp"

namespace merrowfen::app {

namespace fs = std::filesystem;

namespace {

// Within when the relative path is neither empty (no common base) nor starts with ..; e.g.
// /usr/bin/restic from /opt/app gives ../../usr/bin/restic and is outside, while dir itself gives
// . and counts as within.
bool lies_within(const fs::path& path, const fs::path& dir) {
    const auto rel = path.lexically_relative(dir);
    return !rel.empty() && *rel.begin() != "..";
}

// Where `path` leads once every link on it is followed, or `path` itself for what does
// not exist yet.
fs::path resolved(const fs::path& path) {
    std::error_code error;
    auto out = fs::weakly_canonical(path, error);
    if (error)
        throw base::FileError("cannot resolve " + base::utf8_of(path) + ": " + error.message());
    return out;
}

}  // namespace

void check_release_stays_inside(const fs::path& src_dir, const fs::path& dst_dir) {
    const fs::path root = resolved(dst_dir);
    auto refuse = [&](const fs::path& entry, const std::string& why) {
        throw base::FileError("release not installed: its entry " + base::utf8_of(entry) + " " +
                              why + ", outside the installation directory " + base::utf8_of(root));
    };
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(src_dir, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const fs::path rel = it->path().lexically_relative(src_dir);
        // Every step of the way into the installation, as the copy takes it.
        fs::path at = dst_dir;
        // Only steps that exist as links are checked; a step the copy will create is none.
        for (const auto& part : rel) {
            at /= part;
            if (fs::is_symlink(fs::symlink_status(at)) && !lies_within(resolved(at), root))
                refuse(rel, "would be written through the link " + base::utf8_of(at) + " to " +
                                base::utf8_of(resolved(at)));
        }
        if (it->is_symlink()) {
            const fs::path target = fs::read_symlink(it->path());
            const fs::path lands =
                target.is_absolute() ? target : (dst_dir / rel).parent_path() / target;
            if (!lies_within(resolved(lands.lexically_normal()), root))
                refuse(rel, "is a link to " + base::utf8_of(target));
            // A linked directory is not walked as part of the release.
            it.disable_recursion_pending();
        }
    }
    if (error)
        throw base::FileError("cannot read the release " + base::utf8_of(src_dir) + ": " +
                              error.message());
}

}  // namespace merrowfen::app
