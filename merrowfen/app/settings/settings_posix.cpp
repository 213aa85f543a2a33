// POSIX side of the settings: what the running system calls itself, where the
// executable lies, and the user's home directory.
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "app/settings/settings.hpp"

#ifndef MERROWFEN_IS_PACKAGED
#define MERROWFEN_IS_PACKAGED 0
#endif

namespace merrowfen::app {

namespace fs = std::filesystem;

Os current_os() {
#if defined(__APPLE__)
    return Os::Mac;
#else
    utsname name{};
    if (::uname(&name) == 0 && std::strcmp(name.sysname, "Linux") == 0) return Os::Linux;
    return Os::Other;
#endif
}

bool is_packaged() {
    return MERROWFEN_IS_PACKAGED != 0;
}

fs::path module_dir() {
#if MERROWFEN_IS_PACKAGED
    // The packaged executable is INSTALL_DIR/main; its package directory lies beside it.
    const fs::path exe = fs::canonical("/proc/self/exe");
    return fs::weakly_canonical(exe.parent_path() / "app");
#else
    return fs::canonical(MERROWFEN_SOURCE_APP_DIR);
#endif
}

fs::path home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return {};  // only macOS needs it, and there HOME is always set
}

}  // namespace merrowfen::app
