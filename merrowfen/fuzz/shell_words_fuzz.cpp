// shell_words_fuzz.cpp — both word splitters on any text. Beyond not crashing: the
// words of either rule set, joined again in a form that rule set reads literally,
// split back into the same words; and where a text holds nothing the two rule sets
// treat differently, they agree.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/shell_words.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using merrowfen::base::split_shell_words;
using merrowfen::base::split_whitespace_words;
using merrowfen::fuzz::require_that;

// Single quotes keep everything literally; a single quote itself is closed, escaped
// and reopened.
std::string quoted_words(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) {
        if (!text.empty()) text += ' ';
        text += '\'';
        for (const char c : word) {
            if (c == '\'')
                text += "'\\''";
            else
                text += c;
        }
        text += '\'';
    }
    return text;
}

std::string spaced_words(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) {
        if (!text.empty()) text += ' ';
        text += word;
    }
    return text;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = merrowfen::fuzz::as_text(data, size);

    const auto plain = split_whitespace_words(text);
    for (const auto& word : plain) {
        require_that(!word.empty(), "white-space words are never empty");
        for (const char c : word) require_that(!is_space(c), "white-space words hold no space");
    }
    require_that(split_whitespace_words(spaced_words(plain)) == plain,
                 "white-space words joined by spaces split back into themselves");

    std::vector<std::string> words;
    try {
        words = split_shell_words(text);
    } catch (const merrowfen::base::ShellSyntaxError&) {
        require_that(text.find_first_of("'\"\\") != text.npos,
                     "only quotes and backslashes make a text unsplittable");
        return 0;
    }
    require_that(split_shell_words(quoted_words(words)) == words,
                 "shell words, single-quoted, split back into themselves");
    if (text.find_first_of("'\"\\\v\f") == text.npos)
        require_that(words == plain, "without quotes or backslashes both rule sets agree");
    return 0;
}
