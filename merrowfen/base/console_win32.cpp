#include <windows.h>

#include "base/console.hpp"

namespace merrowfen::base::console {

// The program writes UTF-8 bytes; a console would show them in its OEM code page
// ("fÃ¼r"). A redirected file takes the bytes as they are either way.
void use_utf8_output() {
    ::SetConsoleOutputCP(CP_UTF8);
}

// A Windows pipe's buffer is set by whoever made it.
void widen_output_pipe() {}

}  // namespace merrowfen::base::console
