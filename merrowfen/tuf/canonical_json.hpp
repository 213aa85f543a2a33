// canonical_json.hpp — the OLPC canonical JSON form that TUF signs: members sorted by
// their UTF-8 bytes, no white space, only \ and " escaped in strings, integers only.
// Pure; any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace merrowfen::tuf {

// Throws FormatError for a floating-point number anywhere in the value.
std::string canonical_json(const nlohmann::json& value);

}  // namespace merrowfen::tuf
