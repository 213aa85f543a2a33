// files_posix.hpp — the one open(2) for a file the program keeps by a fixed name in a
// directory that others may write (the instance lock, the log). Shared by the POSIX
// files of base/; any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "base/fd_posix.hpp"

namespace merrowfen::base {

// `file` opened with `flags` (O_CREAT creates it with `mode`), close-on-exec. A
// symbolic link at the name, or at the name it leads to, is followed only when it
// belongs to root or to the program's effective user, who alone could have made it
// where others may write, and only when it is still that link once the file is open
// and the open file is what the name leads to. Refused, with a FileError naming
// `what` ("the lock file") and the path: a link of anyone else, a file that is not a
// plain file or a device, and a plain file with a second name (a hard link can make a
// file of root's appear in a directory of someone else's).
Fd open_refusing_foreign_links(const std::filesystem::path& file, int flags, mode_t mode,
                               std::string_view what);

}  // namespace merrowfen::base
