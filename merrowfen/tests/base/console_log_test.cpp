// The console log's rotation: by size, the newest moved file first, a bounded number kept.
#include "base/console_log.hpp"

#include <gtest/gtest.h>

#include "helpers/temp_dir.hpp"

namespace merrowfen::base {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(RotatingFile, MovesTheFileOnBeforeAWriteWouldPassTheLimitAndKeepsFive) {
    TempDir dir;
    const fs::path file = dir / "merrowfen-console.log";
    write_file(file, "old\n");  // a file of an earlier run is appended to
    RotatingFile out(file, 10, 5);
    out.write("12345\n");  // 4 + 6 = 10: still fits
    EXPECT_EQ(read_file(file), "old\n12345\n");
    EXPECT_FALSE(fs::exists(rotated_name(file, 1)));
    for (int i = 1; i <= 7; ++i) out.write("line " + std::to_string(i) + "\n");
    // Each line is 7 bytes, so each one starts a new file.
    EXPECT_EQ(read_file(file), "line 7\n");
    EXPECT_EQ(read_file(rotated_name(file, 1)), "line 6\n");
    EXPECT_EQ(read_file(rotated_name(file, 5)), "line 2\n");
    EXPECT_FALSE(fs::exists(rotated_name(file, 6)));
    EXPECT_EQ(rotated_name(file, 3).filename(), "merrowfen-console.log.3");
}

TEST(RotatingFile, AWriteLongerThanTheLimitGoesWholeIntoAFreshFile) {
    TempDir dir;
    const fs::path file = dir / "console.log";
    RotatingFile out(file, 4, 2);
    out.write("0123456789");  // an empty file takes it, whatever its length
    out.write("ab");
    out.write("0123456789");
    EXPECT_EQ(read_file(file), "0123456789");
    EXPECT_EQ(read_file(rotated_name(file, 1)), "ab");
    EXPECT_EQ(read_file(rotated_name(file, 2)), "0123456789");
    out.write("");  // nothing to write moves nothing
    EXPECT_EQ(read_file(file), "0123456789");
}

TEST(RotatingFile, TheSizesOfTheConsoleLog) {
    EXPECT_EQ(CONSOLE_LOG_MAX_BYTES, 10u * 1024 * 1024);
    EXPECT_EQ(CONSOLE_LOG_KEPT, 5);
}

}  // namespace
}  // namespace merrowfen::base
