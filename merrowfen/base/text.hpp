// text.hpp — small text helpers shared by the layers. Pure; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace merrowfen::base {

// White space (space, tab, CR, LF, VT, FF) removed at both ends.
std::string_view trim(std::string_view text);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view bytes);

// A path as UTF-8 text and back, the same on every platform. (On Windows a path's
// narrow string() goes through a code page, which cannot hold C:\Users\Jürgen\日本.)
std::string utf8_of(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(std::string_view text);

// Standard base64 (RFC 4648) with padding, no line breaks.
std::string base64_encode(std::string_view bytes);

}  // namespace merrowfen::base
