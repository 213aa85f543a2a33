// system_library.hpp — a shared library of the system opened by its soname when first
// needed and kept until the process ends, so a program that never needs it never maps it
// (nor the libraries it brings). POSIX only. Any thread: `open_system_library` may be
// called concurrently; the handle and its symbols are immutable.
#pragma once

#include <string>

namespace merrowfen::base {

struct SystemLibrary {
    std::string soname;
    void* handle = nullptr;  // never closed: its functions may be in use until the end

    // The address of `symbol`; throws Error naming the library and the symbol when it is
    // missing (a library older than the one the program was built against).
    void* symbol(const char* name) const;
};

// Opens `soname` through the dynamic linker's own search (as a library the program was
// linked with would be found); throws Error with dlerror()'s text when it cannot.
SystemLibrary open_system_library(const std::string& soname);

}  // namespace merrowfen::base
