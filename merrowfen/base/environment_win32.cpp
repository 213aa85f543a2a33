/*
 * Reads one variable through the wide Windows API into a growing buffer and returns it converted
 * to UTF-8.
 */
#include "base/environment.hpp"
#include "base/win32.hpp"

namespace merrowfen::base {

std::optional<std::string> environment_variable(std::string_view name) {
    const std::wstring wide_name = win32::wide(name);
    std::wstring value(256, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                  static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        // When the value fits, n is its length without the zero. A 300-character value first
        // returns 301, and the retry then fits.
        if (n < value.size()) {
            value.resize(n);
            return win32::utf8(value);
        }
        value.resize(n);  // n counts the terminating zero when the buffer was too small
    }
}

}  // namespace merrowfen::base
