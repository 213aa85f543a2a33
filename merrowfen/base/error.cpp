/*
 * Builds each failure type's message from its parts, and describes any exception for the log by
 * its demangled dynamic type and text.
 */
#include "base/error.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>

namespace merrowfen::base {

Error::Error(const std::string& message, source_location where)
    : std::runtime_error(message), where_(where) {}

MissingKey::MissingKey(const std::string& key, source_location where)
    : Error("missing key " + key, where), key_(key) {}

// The text is the call that was tried, a colon, then strerror's wording for errno_value.
ProcessError::ProcessError(const std::string& what_was_tried, int errno_value,
                           source_location where)
    : Error(what_was_tried + ": " + std::strerror(errno_value), where) {}

FileSystemRefused::FileSystemRefused(const std::string& message, std::filesystem::path file,
                                     source_location where)
    : FileError(message, where), file_(std::move(file)) {}

namespace {

std::string type_name(const std::exception& e) {
    int status = 0;
    const char* mangled = typeid(e).name();
    // __cxa_demangle returns a buffer allocated with malloc, which this pointer frees. A nonzero
    // status or a null result falls back to the mangled name.
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
    return status == 0 && demangled ? demangled.get() : mangled;
}

}  // namespace

std::string describe_failure(const std::exception& e) {
    std::string text = fmt::format("  {}: {}", type_name(e), e.what());
    // Only Error and its subclasses record a source position. Any other exception gets the one
    // line.
    if (const auto* own = dynamic_cast<const Error*>(&e)) {
        const auto& at = own->where();
        text += fmt::format("\n  at {}:{} in {}", at.file_name(), at.line(), at.function_name());
    }
    return text;
}

}  // namespace merrowfen::base
