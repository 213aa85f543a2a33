/*
 * Matches the path patterns of delegated roles by splitting both the pattern and the path on "/"
 * and comparing them component by component with a glob matcher, so a wildcard never spans a
 * separator. The matcher walks the pattern and the text with two indices. It remembers the last
 * "*" it saw and backtracks to it on a mismatch, letting that star absorb one more character each
 * time.
 */
#include "tuf/path_pattern.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace merrowfen::tuf {

namespace {

// fnmatch-style, case-sensitive, on one path component: * ? and [...] with ! or ^.
bool match_component(std::string_view pattern, std::string_view text) {
    // p and t index the pattern and the text; star is the position of the last "*" (npos until one
    // is seen), and mark is the text position that star was last tried against.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    // Returns nullopt when the class has no closing "]", so the caller can treat "[" as a literal;
    // on a match it moves pi past the "]".
    auto match_class = [&](std::size_t& pi, char c) -> std::optional<bool> {
        std::size_t i = pi + 1;
        bool negate = false;
        if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
            negate = true;
            ++i;
        }
        bool found = false;
        bool first = true;
        // The first member may itself be "]", so "[]a]" matches "]" or "a".
        while (i < pattern.size() && (first || pattern[i] != ']')) {
            first = false;
            // A range needs something other than "]" after the "-", so in "[a-]" the "-" is a
            // literal member.
            if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
                if (c >= pattern[i] && c <= pattern[i + 2]) found = true;
                i += 3;
            } else {
                if (c == pattern[i]) found = true;
                ++i;
            }
        }
        if (i >= pattern.size()) return std::nullopt;  // no closing ]: a literal [
        pi = i + 1;
        return found != negate;
    };
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
            continue;
        }
        if (p < pattern.size()) {
            if (pattern[p] == '?') {
                ++p;
                ++t;
                continue;
            }
            if (pattern[p] == '[') {
                std::size_t next = p;
                const auto result = match_class(next, text[t]);
                if (result.has_value()) {
                    if (*result) {
                        p = next;
                        ++t;
                        continue;
                    }
                } else if (text[t] == '[') {
                    ++p;
                    ++t;
                    continue;
                }
            } else if (pattern[p] == text[t]) {
                ++p;
                ++t;
                continue;
            }
        }
        // On a mismatch with no star to fall back on, the match fails. Otherwise the star takes
        // one more character: for "a*c" against "abbc", "c" fails against both b's before matching
        // the final "c".
        if (star == std::string_view::npos) return false;
        p = star + 1;
        t = ++mark;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// Every "/" ends a component, so "a//b" gives "a", "", "b", a trailing slash adds an empty last
// component, and "" gives one empty component.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        out.push_back(path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

}  // namespace

bool match_path_pattern(const std::string& pattern, const std::string& path) {
    const auto want = components(pattern);
    const auto have = components(path);
    if (want.size() != have.size()) return false;
    for (std::size_t i = 0; i < want.size(); ++i)
        if (!match_component(want[i], have[i])) return false;
    return true;
}

}  // namespace merrowfen::tuf
