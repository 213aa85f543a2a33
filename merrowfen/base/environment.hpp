// environment.hpp — the program's own environment variables as UTF-8 text on every
// platform (on Windows the narrow C library would pass them through a code page).
// Any thread; the environment is not changed while the program runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace merrowfen::base {

// Absent when the variable is not set. Names are case-insensitive on Windows.
std::optional<std::string> environment_variable(std::string_view name);

}  // namespace merrowfen::base
