/*
 * Checks how arguments are joined into one Windows command line that the C runtime splits back
 * into the same list, which argument lists are refused with ProcessError, and how an inherited
 * environment block is rebuilt with overrides and removals.
 */
#include "base/windows_command_line.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.hpp"

namespace merrowfen::base {
namespace {

using Args = std::vector<std::string>;

// Each line is what the C runtime's parser turns back into exactly these arguments.
TEST(WindowsCommandLine, QuotesSoTheRuntimeParsesTheSameArguments) {
    // An argument is quoted only if it is empty or holds a space or tab. Backslashes are doubled
    // only when a quote follows them, whether a literal quote or the closing one.
    const struct {
        Args argv;
        const char* line;
    } CASES[] = {
        {{".\\merrowfen_windows_64", "backup", "-r", "C:\\repo"},
         ".\\merrowfen_windows_64 backup -r C:\\repo"},
        {{"prog", ""}, "prog \"\""},
        {{"prog", "a b", "c"}, "prog \"a b\" c"},
        {{"prog", "a\tb"}, "prog \"a\tb\""},
        {{"prog", "a\"b"}, "prog \"a\\\"b\""},
        {{"prog", "a\\b"}, "prog a\\b"},              // backslashes alone are literal
        {{"prog", "a\\\\b c"}, "prog \"a\\\\b c\""},  // ... also inside quotes
        {{"prog", "a\\\"b"},
         "prog \"a\\\\\\\"b\""},  // a\"b: the backslash doubled, the quote escaped
        {{"prog", "C:\\Meine Daten\\"},
         "prog \"C:\\Meine Daten\\\\\""},  // before the closing quote
        {{"prog", "--exclude=*.tmp"}, "prog --exclude=*.tmp"},
        {{"prog", "J\xc3\xbcrgen \xe6\x97\xa5\xe6\x9c\xac"},
         "prog \"J\xc3\xbcrgen \xe6\x97\xa5\xe6\x9c\xac\""},
        {{"C:\\Program Files\\Merrowfen\\main.exe"}, "\"C:\\Program Files\\Merrowfen\\main.exe\""},
        {{"C:\\dir\\"}, "C:\\dir\\"},  // the program's backslashes are never escaped
    };
    // The argv is printed on failure so a failing case can be identified.
    for (const auto& c : CASES)
        EXPECT_EQ(windows_command_line(c.argv), c.line) << ::testing::PrintToString(c.argv);
}

// These argument lists have no usable command line.
TEST(WindowsCommandLine, WhatCannotBeWrittenIsRefused) {
    // The lists are an empty argv, a program name containing a quote, and an argument with an
    // embedded NUL that a C string would cut short.
    for (const Args& argv : {Args{}, Args{"pro\"g"}, Args{"prog", std::string("a\0b", 3)}})
        EXPECT_THROW(windows_command_line(argv), ProcessError) << ::testing::PrintToString(argv);
}

TEST(WindowsEnvironment, OverlaidWithoutRegardToCaseAndSorted) {
    // "=C:=C:\\work" is a per-drive directory entry whose name starts with '='. It is kept and
    // sorts first.
    const std::vector<std::string> inherited = {
        "Path=C:\\Windows", "SystemRoot=C:\\Windows",         "=C:=C:\\work",
        "temp=C:\\Temp",    "MERROWFEN_SMTP_PASSWORD=geheim", "ALLUSERSPROFILE=C:\\ProgramData"};
    // Overrides replace inherited names regardless of case and keep their own spelling, so "Path"
    // becomes "PATH" and "temp" becomes "Temp". The third argument lists names to drop, also
    // matched regardless of case.
    const auto env = windows_environment(
        inherited, {{"RESTIC_PASSWORD", "pw"}, {"PATH", "C:\\restic"}, {"Temp", "D:\\t"}},
        {"merrowfen_smtp_password"});
    // The password variable is gone, and the remaining entries come out in sorted order.
    EXPECT_THAT(env, ::testing::ElementsAre("=C:=C:\\work", "ALLUSERSPROFILE=C:\\ProgramData",
                                            "PATH=C:\\restic", "RESTIC_PASSWORD=pw",
                                            "SystemRoot=C:\\Windows", "Temp=D:\\t"));
}

}  // namespace
}  // namespace merrowfen::base
