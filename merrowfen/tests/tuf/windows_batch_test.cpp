// The update client's batch pieces: its template restarts whatever program the caller
// names, and the filling and line ends it offers.
#include "tuf/windows_batch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tuf/errors.hpp"

namespace merrowfen::tuf {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Every field the template fills except "program", which each test adds or leaves out.
const std::map<std::string, std::string> FIELDS = {{"src_dir", "S"},
                                                   {"dst_dir", "D"},
                                                   {"robocopy_options", "/e"},
                                                   {"log_lines", ""},
                                                   {"delete_self", "del"}};

TEST(WindowsBatchTemplate, WaitsForAndRestartsTheProgramTheCallerNames) {
    auto fields = FIELDS;
    fields["program"] = "other.exe";
    const std::string text = fill_template(WINDOWS_BATCH_TEMPLATE, fields);
    // The named program appears, below the destination directory, in both the delete line and the
    // start line.
    EXPECT_THAT(text, HasSubstr("del /f /q \"D\\other.exe\" >nul 2>nul\n"));
    EXPECT_THAT(text, HasSubstr("start \"\" \"D\\other.exe\"\n"));
    // No program name is built into the template itself.
    EXPECT_THAT(text, Not(HasSubstr("main")));
}

TEST(WindowsBatchTemplate, WithoutAProgramItCannotBeFilled) {
    EXPECT_THROW(fill_template(WINDOWS_BATCH_TEMPLATE, FIELDS), FormatError);
}

TEST(WindowsBatchTemplate, FillingAndLineEnds) {
    // Doubled braces come out as single literal braces and "{a}" becomes its value: "{{a}}" gives
    // "{a}", "{a}" gives "x", and the trailing "}}" gives "}".
    EXPECT_EQ(fill_template("{{a}} {a}}}", {{"a", "x"}}), "{a} x}");
    // An unclosed placeholder is a FormatError.
    EXPECT_THROW(fill_template("{a", {{"a", "x"}}), FormatError);
    // A lone "\n" becomes "\r\n", while an existing "\r\n" is left as it is and not doubled.
    EXPECT_EQ(with_crlf("a\nb\r\nc"), "a\r\nb\r\nc");
}

}  // namespace
}  // namespace merrowfen::tuf
