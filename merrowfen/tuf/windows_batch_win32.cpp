// Windows side of the install support: the elevation helper. Built on Windows only.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "tuf/errors.hpp"
#include "tuf/windows_batch.hpp"

namespace merrowfen::tuf {

void run_batch_as_admin(const std::filesystem::path& script) {
    const std::wstring file = script.wstring();
    // "runas" asks for elevation; the result is not looked at, as the caller decides.
    ::ShellExecuteW(nullptr, L"runas", file.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace merrowfen::tuf
