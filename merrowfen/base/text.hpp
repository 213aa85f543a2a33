// text.hpp — small text helpers shared by the layers. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace merrowfen::base {

// White space (space, tab, CR, LF, VT, FF) removed at both ends.
std::string_view trim(std::string_view text);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view bytes);

// Standard base64 (RFC 4648) with padding, no line breaks.
std::string base64_encode(std::string_view bytes);

}  // namespace merrowfen::base
