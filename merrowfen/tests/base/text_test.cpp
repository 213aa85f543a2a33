/*
 * Checks the text helpers: whitespace trimming, UTF-8 validation and Base64 encoding.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace merrowfen::base {
namespace {

TEST(Text, Trim) {
    EXPECT_EQ(trim("  \t{\"a\":1} \r"), "{\"a\":1}");
    EXPECT_EQ(trim(" \t "), "");
}

// The later cases put a multibyte or bad byte just before, at and after eight-byte boundaries, so
// a fast path over ASCII must hand off correctly.
TEST(Text, Utf8Validity) {
    const struct {
        std::string bytes;
        bool valid;
    } CASES[] = {
        {"plain", true},
        {"Gr\xc3\xbc\xc3\x9f"
         "e",
         true},
        {"\xe2\x82\xac", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xff", false},
        {"\xc3", false},              // cut short
        {"\xc0\xaf", false},          // overlong
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        // around the eight bytes read at once while the text is ASCII
        {"12345678\xc3\xbc"
         "12345678",
         true},
        {"1234567\xc3\xbc", true},
        {"12345678\xff", false},
        {"1234567812345678\xc3", false},
        {"123456781234567\x80", false},
    };
    // A case fails if is_valid_utf8 returns the wrong verdict for its bytes, including truncated,
    // overlong, surrogate and out-of-range sequences.
    for (const auto& c : CASES) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

// Padding follows the input length: one byte gives two characters and "==", two bytes give three
// characters and "=", three bytes give four characters with no padding.
TEST(Text, Base64) {
    EXPECT_EQ(base64_encode(""), "");
    EXPECT_EQ(base64_encode("f"), "Zg==");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    EXPECT_EQ(base64_encode("foo"), "Zm9v");
    EXPECT_EQ(base64_encode("\xc3\xbc\n"), "w7wK");
}

}  // namespace
}  // namespace merrowfen::base
