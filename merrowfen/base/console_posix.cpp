#include <fcntl.h>
#include <unistd.h>

#include "base/console.hpp"

namespace merrowfen::base::console {

// Terminals take the bytes as they come; the program's text is UTF-8 already.
void use_utf8_output() {}

void widen_output_pipe() {
#ifdef F_SETPIPE_SZ
    // Fails on anything but a pipe (a terminal, the journal's socket, a file) and past
    // the system's limit, and then the output stays as it was; a larger pipe is kept.
    constexpr int SIZE = 1 << 20;
    if (::fcntl(STDOUT_FILENO, F_GETPIPE_SZ) < SIZE) ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, SIZE);
#endif
}

}  // namespace merrowfen::base::console
