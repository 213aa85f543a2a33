// Windows side of the settings: the platform, where the executable lies (its wide
// module file name, so a profile path like C:\Users\Jürgen survives) and the user's
// profile directory.
#include <windows.h>

#include <string>

#include "app/settings/settings.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "base/win32.hpp"

#ifndef MERROWFEN_IS_PACKAGED
#define MERROWFEN_IS_PACKAGED 0
#endif

namespace merrowfen::app {

namespace fs = std::filesystem;

namespace {

[[maybe_unused]] fs::path executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) throw base::Error(base::win32::error_text("GetModuleFileNameW"));
        if (n < buffer.size()) {
            buffer.resize(n);
            return buffer;
        }
        buffer.resize(buffer.size() * 2);  // a long path (\\?\...) cut at the buffer's end
    }
}

}  // namespace

Os current_os() {
    return Os::Windows;
}

bool is_packaged() {
    return MERROWFEN_IS_PACKAGED != 0;
}

fs::path module_dir() {
#if MERROWFEN_IS_PACKAGED
    // The packaged executable is INSTALL_DIR\main.exe; its package directory lies beside it.
    return fs::weakly_canonical(executable_path().parent_path() / "app");
#else
    return fs::canonical(MERROWFEN_SOURCE_APP_DIR);
#endif
}

fs::path home_dir() {
    if (auto profile = base::environment_variable("USERPROFILE"); profile && !profile->empty())
        return base::path_from_utf8(*profile);
    return {};  // only macOS needs it
}

}  // namespace merrowfen::app
