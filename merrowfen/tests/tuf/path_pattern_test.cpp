// The path patterns of delegated roles: a glob per path component.
#include "tuf/path_pattern.hpp"

#include <gtest/gtest.h>

namespace merrowfen::tuf {
namespace {

// Covers * and ? within one component, bracket classes with ! negation, case sensitivity and the
// empty pattern; "a*b*c" fails on "aXXbYY" because nothing is left to match the final c.
TEST(PathPattern, ShellGlobPerComponent) {
    const struct {
        const char* pattern;
        const char* path;
        bool match;
    } CASES[] = {
        {"*", "file.txt", true},
        {"*", "dir/file.txt", false},  // * never crosses "/"
        {"dir/*", "dir/file.txt", true},
        {"dir/*", "dir/sub/file", false},
        {"*/*", "dir/file", true},
        {"d?r/*.txt", "dir/a.txt", true},
        {"d?r/*.txt", "dr/a.txt", false},
        {"*.TXT", "a.txt", false},  // case matters
        {"rel-[0-9].tgz", "rel-4.tgz", true},
        {"rel-[!0-9].tgz", "rel-4.tgz", false},
        {"delegatedrole/*/*", "delegatedrole/a/b", true},
        {"", "", true},
        {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "aXXbYY", false},
    };
    for (const auto& c : CASES)
        EXPECT_EQ(match_path_pattern(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
}

}  // namespace
}  // namespace merrowfen::tuf
