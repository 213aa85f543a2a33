#include "app/update/update_check.hpp"

#include <gtest/gtest.h>

namespace merrowfen::app {
namespace {

TEST(ProgressHook, TextToTheDigit) {
    const struct {
        std::uint64_t downloaded, expected;
        const char* text;
    } CASES[] = {
        {23, 80, "\r28.7%"},  // divided first, then multiplied
        {50, 100, "\r50.0%"},
        {100, 100, "\r100.0%\n"},
        {0, 100, "\r0.0%"},
        {19999, 20000, "\r100.0%"},  // 99.995 rounds up but is under 100: no line end
        {1999, 2000, "\r100.0%"},    // 99.95
        {101, 100, "\r101.0%\n"},
        {5, 0, ""},  // no expected size, no value
    };
    for (const auto& c : CASES)
        EXPECT_EQ(progress_text(c.downloaded, c.expected), c.text)
            << c.downloaded << "/" << c.expected;
}

}  // namespace
}  // namespace merrowfen::app
