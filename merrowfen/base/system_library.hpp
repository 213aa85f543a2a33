// system_library.hpp — a shared library of the system opened by its soname when first
// needed and kept until the process ends, so a program that never needs it never maps it
// (nor the libraries it brings); also a module of the program's own, by its path. POSIX only. Any
// thread: `open_system_library` may be called concurrently; the handle and its symbols are
// immutable.
#pragma once

#include <optional>
#include <string>

namespace merrowfen::base {

struct SystemLibrary {
    std::string soname;
    void* handle = nullptr;  // never closed: its functions may be in use until the end

    // The address of `symbol`; throws Error naming the library and the symbol when it is
    // missing (a library older than the one the program was built against).
    void* symbol(const char* name) const;
    // The same without throwing: nothing, and dlerror()'s text in `why`, when it is missing.
    void* find_symbol(const char* name, std::string& why) const;
};

// Opens `soname` through the dynamic linker's own search (as a library the program was
// linked with would be found); throws Error with dlerror()'s text when it cannot.
SystemLibrary open_system_library(const std::string& soname);

// The same for a caller that goes on without the library: nothing, and dlerror()'s text
// in `why`, when it cannot be opened. A name holding "/" is that file, and nothing is
// searched.
std::optional<SystemLibrary> try_open_library(const std::string& name, std::string& why);

}  // namespace merrowfen::base
