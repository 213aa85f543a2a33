#include "base/line_splitter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace merrowfen::base {
namespace {

// Feeds the pieces one after the other and collects every line, "<cut>" marking a cut one.
std::vector<std::string> split(const std::vector<std::string>& pieces, std::size_t max) {
    LineSplitter splitter(max);
    std::vector<std::string> out;
    for (const auto& piece : pieces) {
        splitter.append(piece);
        while (auto line = splitter.next(false))
            out.push_back(line->text + (line->cut ? "<cut>" : ""));
    }
    while (auto line = splitter.next(true)) out.push_back(line->text + (line->cut ? "<cut>" : ""));
    return out;
}

TEST(LineSplitter, LineEndsAndLimits) {
    using V = std::vector<std::string>;
    const struct {
        V pieces;
        std::size_t max;
        V lines;
    } CASES[] = {
        {{"a\nb\r\nc\rd\n\ne"}, 10, {"a", "b", "c", "d", "", "e"}},
        {{"x\r", "\ny\r"}, 10, {"x", "y"}},                       // CR LF across two pieces
        {{"12345\n"}, 5, {"12345"}},                              // exactly the limit is whole
        {{"123456\nok\n"}, 5, {"12345<cut>", "ok"}},              // cut, and the rest of it dropped
        {{"1234", "5678", "90\r\nok"}, 5, {"12345<cut>", "ok"}},  // the rest spans pieces
        {{"123", "456", "789"}, 5, {"12345<cut>"}},               // never ended: still one cut line
        {{"12345678", "\r", "\nz"}, 5, {"12345<cut>", "z"}},
    };
    for (const auto& c : CASES)
        EXPECT_EQ(split(c.pieces, c.max), c.lines) << ::testing::PrintToString(c.pieces);
}

TEST(LineSplitter, EndlessOutputWithoutALineEndIsNotHoarded) {
    LineSplitter splitter(1000);
    const std::string chunk(4096, 'x');
    std::size_t lines = 0;
    for (int i = 0; i < 1000; ++i) {  // 4 MB without a line end
        splitter.append(chunk);
        while (auto line = splitter.next(false)) {
            EXPECT_TRUE(line->cut);
            EXPECT_EQ(line->text.size(), 1000u);
            ++lines;
        }
    }
    splitter.append("\nnext\n");
    auto line = splitter.next(false);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, "next");
    EXPECT_EQ(lines, 1u);
}

}  // namespace
}  // namespace merrowfen::base
