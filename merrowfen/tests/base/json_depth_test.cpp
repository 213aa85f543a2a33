#include "base/json_depth.hpp"

#include <gtest/gtest.h>

#include <string>

namespace merrowfen::base {
namespace {

std::string nested(std::size_t levels, char open = '[', char close = ']') {
    return std::string(levels, open) + std::string(levels, close);
}

TEST(JsonDepth, CountsArraysAndObjectsButNotBracketsInStrings) {
    const struct {
        std::string text;
        std::size_t limit;
        bool deeper;
    } CASES[] = {
        {"{}", 0, true},
        {"{}", 1, false},
        {"3", 0, false},
        {R"({"a":[{"b":[]}]})", 4, false},
        {R"({"a":[{"b":[]}]})", 3, true},
        {R"(["[[[[[[", "{{{{"])", 1, false},  // brackets inside strings
        {R"(["\"[[[["])", 1, false},          // an escaped quote does not end the string
        {R"(["\\", [[]]])", 2, true},         // an escaped backslash does
        {nested(MAX_JSON_DEPTH), MAX_JSON_DEPTH, false},
        {nested(MAX_JSON_DEPTH + 1), MAX_JSON_DEPTH, true},
        {"]]]]][", 1, false},  // not JSON: measured all the same, never negative
    };
    for (const auto& c : CASES)
        EXPECT_EQ(json_nests_deeper_than(c.text, c.limit), c.deeper) << c.text << " " << c.limit;
}

TEST(JsonDepth, HundredThousandLevelsAreMeasuredWithoutRecursion) {
    EXPECT_TRUE(json_nests_deeper_than(R"({"signatures":[],"signed":)" + nested(100000) + "}"));
}

}  // namespace
}  // namespace merrowfen::base
