// version.hpp — release versions: dot-separated numbers with an optional pre-release
// tag (a, b, rc and a number) that orders before the plain release:
// 4.0 < 4.0.1 < 4.1a1 < 4.1b2 < 4.1rc1 < 4.1 < 10.0. Pure; any thread.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <vector>

namespace merrowfen::tuf {

struct Version {
    std::vector<unsigned long> numbers;  // trailing zeros do not count: 4.0 == 4
    std::optional<std::string> pre_tag;  // "a", "b" or "rc"
    unsigned long pre_number = 0;

    bool is_pre_release() const { return pre_tag.has_value(); }
    std::strong_ordering operator<=>(const Version& other) const;
    bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

// Throws FormatError for text that is not such a version.
Version parse_version(const std::string& text);
// The version, or nothing for text that is not one.
std::optional<Version> try_parse_version(const std::string& text);

}  // namespace merrowfen::tuf
