// path_pattern.hpp — the path patterns of delegated targets roles: shell-style globs
// matched one "/"-separated component at a time, so "*" never crosses a directory.
// Pure; callable from any thread.
#pragma once

#include <string>

namespace merrowfen::tuf {

// Whether `path` matches `pattern`: both have the same number of components, and each
// component matches its pattern's ("*", "?", "[...]" with "!" or "^" to negate and "a-z"
// ranges; a "[" without its "]" is a literal). Case-sensitive.
bool match_path_pattern(const std::string& pattern, const std::string& path);

}  // namespace merrowfen::tuf
