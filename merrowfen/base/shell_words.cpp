/*
 * Splits a command line into words in one pass: split_shell_words follows POSIX shell quoting and
 * keeps in_word so quoted empty pieces still count, while split_whitespace_words only cuts at
 * white space.
 */
#include "base/shell_words.hpp"

namespace merrowfen::base {
namespace {

bool is_separator(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

std::vector<std::string> split_shell_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;  // an empty quoted pair still makes a word
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A run of separators yields no empty words, since a word is pushed only while one is
        // open.
        if (is_separator(c)) {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
        } else if (c == '\\') {
            if (i + 1 == text.size()) throw ShellSyntaxError("backslash at the end of the text");
            word += text[++i];
            in_word = true;
        } else if (c == '\'') {
            const auto end = text.find('\'', i + 1);
            if (end == std::string_view::npos) throw ShellSyntaxError("single quote left open");
            // The quoted text is copied without escapes; setting i to the closing quote lets the
            // loop's ++i step past it.
            word.append(text.substr(i + 1, end - i - 1));
            i = end;
            in_word = true;
        } else if (c == '"') {
            std::size_t j = i + 1;
            for (;; ++j) {
                if (j == text.size()) throw ShellSyntaxError("double quote left open");
                if (text[j] == '"') break;
                // Any other backslash stays in the word, so "a\n" keeps both the backslash and the
                // n.
                if (text[j] == '\\' && j + 1 < text.size() &&
                    (text[j + 1] == '"' || text[j + 1] == '\\')) {
                    ++j;
                }
                word += text[j];
            }
            i = j;
            in_word = true;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

std::vector<std::string> split_whitespace_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

}  // namespace merrowfen::base
