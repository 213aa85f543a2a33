/*
 * Parses version text into dot-separated numbers plus an optional a, b or rc tag with its number,
 * and orders versions by numbers with trailing zeros dropped, then tag rank, then tag number.
 * try_parse_version reports bad text as nothing; parse_version turns that into a FormatError.
 */
#include "tuf/version.hpp"

#include <cctype>

#include "tuf/errors.hpp"

namespace merrowfen::tuf {
namespace {

int tag_rank(const std::optional<std::string>& tag) {
    if (!tag) return 3;  // the plain release comes after all of its pre-releases
    if (*tag == "a") return 0;
    if (*tag == "b") return 1;
    return 2;  // rc
}

// At least one number is kept, so 4.0.0 becomes {4} and 0.0 becomes {0}, never empty.
std::vector<unsigned long> significant(std::vector<unsigned long> numbers) {
    while (numbers.size() > 1 && numbers.back() == 0) numbers.pop_back();
    return numbers;
}

bool read_number(const std::string& text, std::size_t& i, unsigned long& out) {
    const std::size_t start = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    // At most nine digits, so stoul below cannot overflow even a 32-bit unsigned long; an empty
    // run fails too, which rejects "4." and ".4".
    if (i == start || i - start > 9) return false;
    out = std::stoul(text.substr(start, i - start));
    return true;
}

}  // namespace

std::strong_ordering Version::operator<=>(const Version& other) const {
    const auto a = significant(numbers);
    const auto b = significant(other.numbers);
    // The vectors compare lexicographically: {4} is a prefix of {4,0,1}, so 4.0 < 4.0.1.
    if (const auto c = a <=> b; c != 0) return c;
    if (const auto c = tag_rank(pre_tag) <=> tag_rank(other.pre_tag); c != 0) return c;
    return pre_number <=> other.pre_number;
}

std::optional<Version> try_parse_version(const std::string& text) {
    Version v;
    std::size_t i = 0;
    for (;;) {
        unsigned long n = 0;
        if (!read_number(text, i, n)) return std::nullopt;
        v.numbers.push_back(n);
        if (i < text.size() && text[i] == '.') {
            ++i;
            continue;
        }
        break;
    }
    if (i == text.size()) return v;
    for (const char* tag : {"rc", "a", "b"}) {
        const std::string t = tag;
        if (text.compare(i, t.size(), t) == 0) {
            i += t.size();
            v.pre_tag = t;
            // The tag must be followed by a number that ends the text: "4.1rc" and "4.1rc1x" both
            // fail.
            if (!read_number(text, i, v.pre_number) || i != text.size()) return std::nullopt;
            return v;
        }
    }
    return std::nullopt;
}

Version parse_version(const std::string& text) {
    auto v = try_parse_version(text);
    if (!v) throw FormatError("\"" + text + "\" is not a version");
    return *v;
}

}  // namespace merrowfen::tuf
