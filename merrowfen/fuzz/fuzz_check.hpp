// fuzz_check.hpp — properties the fuzz targets hold every input to. A violation
// aborts, so libFuzzer keeps the input as it keeps a crash. Single-threaded use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace merrowfen::fuzz {

inline void require_that(bool holds, const char* property) {
    if (holds) return;
    std::fprintf(stderr, "property violated: %s\n", property);
    std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace merrowfen::fuzz
