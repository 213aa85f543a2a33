#include "base/system_library.hpp"

#include <dlfcn.h>

#include "base/error.hpp"

namespace merrowfen::base {

namespace {

std::string last_dl_error() {
    const char* text = ::dlerror();
    return text ? text : "unknown dlerror";
}

}  // namespace

SystemLibrary open_system_library(const std::string& soname) {
    // Local: the library's symbols serve only the calls made through it and never
    // resolve anything else in the process.
    void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw Error("cannot load the system library " + soname + ": " + last_dl_error());
    return SystemLibrary{soname, handle};
}

void* SystemLibrary::symbol(const char* name) const {
    ::dlerror();
    void* address = ::dlsym(handle, name);
    if (!address)
        throw Error("the system library " + soname + " has no " + name + ": " + last_dl_error());
    return address;
}

}  // namespace merrowfen::base
