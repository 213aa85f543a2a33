// release_check.hpp — that a verified, unpacked release, copied over the installation,
// writes nothing outside the installation directory: no entry lands on a link that
// leads elsewhere (the .deb's tool is a link to /usr/bin/restic), and no link of the
// release itself points out. Checked before any hand-over, as the copy itself (cp,
// robocopy) follows links. Reads the file system only; callable from any thread.
#pragma once

#include <filesystem>

namespace merrowfen::app {

// Throws base::FileError naming the entry and the link when the copy of `src_dir` over
// `dst_dir` would write, or leave a link pointing, outside `dst_dir`.
void check_release_stays_inside(const std::filesystem::path& src_dir,
                                const std::filesystem::path& dst_dir);

}  // namespace merrowfen::app
