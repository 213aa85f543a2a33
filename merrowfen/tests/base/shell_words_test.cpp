/*
 * Checks two word splitters on fixed text. split_shell_words follows POSIX shell quoting without
 * any expansion and throws ShellSyntaxError on unfinished input. split_whitespace_words only
 * breaks on whitespace.
 */
#include "base/shell_words.hpp"

#include <gtest/gtest.h>

namespace merrowfen::base {
namespace {

using Words = std::vector<std::string>;

// An empty quoted pair still yields an empty word, while blank input yields no words; "'it''s'"
// shows that adjacent quoted pieces join into one word.
TEST(SplitShellWords, PosixRules) {
    const struct {
        const char* text;
        Words words;
    } CASES[] = {
        {"'/home/my docs' /etc", {"/home/my docs", "/etc"}},
        {" a\tb\r\nc\n", {"a", "b", "c"}},
        {"", {}},
        {"   ", {}},
        {"''", {""}},
        {"a '' b", {"a", "", "b"}},
        {"\"\"", {""}},
        {"a'b c'd", {"ab cd"}},               // touching pieces form one word
        {R"("a \" b")", {"a \" b"}},          // \" inside double quotes
        {R"("a \\ b")", {"a \\ b"}},          // \\ inside double quotes
        {R"("a \$ \n b")", {"a \\$ \\n b"}},  // other backslashes are kept
        {R"(a\ b)", {"a b"}},                 // outside quotes: next char literal
        {R"(\'x\")", {"'x\""}},
        {R"('a\b')", {"a\\b"}},  // single quotes keep everything
        {"#not a comment", {"#not", "a", "comment"}},
        {"$HOME ~ *.txt", {"$HOME", "~", "*.txt"}},  // nothing is expanded
        {"'it''s'", {"its"}},
    };
    // The text is printed on failure so a failing case can be identified.
    for (const auto& c : CASES) EXPECT_EQ(split_shell_words(c.text), c.words) << c.text;
}

// Each input ends with a quote still open or with a backslash that has nothing to escape;
// "\"a\\\"" fails because its escaped quote leaves the opening one unclosed.
TEST(SplitShellWords, OpenQuoteOrTrailingBackslashIsAFailure) {
    for (const char* text : {"'open", "\"open", "a b\\", "\"a\\\"", "ok 'x"}) {
        EXPECT_THROW(split_shell_words(text), ShellSyntaxError) << text;
    }
}

// Quote characters stay inside the words, so a quoted path with a space splits in two.
TEST(SplitWhitespaceWords, QuotesHaveNoMeaning) {
    EXPECT_EQ(split_whitespace_words("'/home/my docs' /etc"),
              (Words{"'/home/my", "docs'", "/etc"}));
    EXPECT_EQ(split_whitespace_words("  a \t\r\n b  "), (Words{"a", "b"}));
    EXPECT_EQ(split_whitespace_words(""), Words{});
}

}  // namespace
}  // namespace merrowfen::base
