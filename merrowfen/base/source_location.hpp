// source_location.hpp — where a failure arose, as std::source_location where the
// standard library has it. clang 14 with libstdc++ 12 (the fuzzing build) lacks the
// compiler builtin the library's version needs, so there the same few members come
// from the older builtins, which also report the caller's position when used as
// default arguments. Immutable values; any thread.
#pragma once

#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
#else
#include <cstdint>
#endif

namespace merrowfen::base {

#if defined(__cpp_lib_source_location)

// The standard's name, so that code reads the same with either.
using source_location = std::source_location;  // NOLINT(readability-identifier-naming)

#else

class source_location {  // NOLINT(readability-identifier-naming): the standard's name
  public:
    static constexpr source_location current(const char* file = __builtin_FILE(),
                                             std::uint_least32_t line = __builtin_LINE(),
                                             const char* function = __builtin_FUNCTION()) noexcept {
        source_location where;
        where.file_ = file;
        where.line_ = line;
        where.function_ = function;
        return where;
    }

    constexpr source_location() noexcept = default;
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr std::uint_least32_t line() const noexcept { return line_; }
    constexpr std::uint_least32_t column() const noexcept { return 0; }
    constexpr const char* function_name() const noexcept { return function_; }

  private:
    const char* file_ = "";
    std::uint_least32_t line_ = 0;
    const char* function_ = "";
};

#endif

}  // namespace merrowfen::base
