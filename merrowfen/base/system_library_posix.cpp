/*
 * Wraps dlopen and dlsym: try_open_library and find_symbol report failure through dlerror's text,
 * and open_system_library and symbol turn that text into an Error.
 */
#include "base/system_library.hpp"

#include <dlfcn.h>

#include "base/error.hpp"

namespace merrowfen::base {

namespace {

std::string last_dl_error() {
    const char* text = ::dlerror();
    // dlerror gives null when nothing was recorded, hence the fixed text.
    return text ? text : "unknown dlerror";
}

}  // namespace

std::optional<SystemLibrary> try_open_library(const std::string& name, std::string& why) {
    // Local: the library's symbols serve only the calls made through it and never
    // resolve anything else in the process.
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        why = last_dl_error();
        return std::nullopt;
    }
    return SystemLibrary{name, handle};
}

SystemLibrary open_system_library(const std::string& soname) {
    std::string why;
    auto library = try_open_library(soname, why);
    if (!library) throw Error("cannot load the system library " + soname + ": " + why);
    return *library;
}

void* SystemLibrary::find_symbol(const char* name, std::string& why) const {
    ::dlerror();
    void* address = ::dlsym(handle, name);
    if (!address) why = last_dl_error();
    return address;
}

void* SystemLibrary::symbol(const char* name) const {
    std::string why;
    void* address = find_symbol(name, why);
    if (!address) throw Error("the system library " + soname + " has no " + name + ": " + why);
    return address;
}

}  // namespace merrowfen::base
