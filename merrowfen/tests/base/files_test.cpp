// Owned files: created new or replaced, written, made durable; only their owner may read
// them where the platform has mode bits.
#include "base/files.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "helpers/platform.hpp"
#include "helpers/temp_dir.hpp"

namespace merrowfen::base {
namespace {

namespace fs = std::filesystem;

fs::perms mode_of(const fs::path& file) {
    return fs::status(file).permissions() & fs::perms::all;
}

TEST(OwnedFile, ANewFileNeverTakesTheNameOfAnExistingOne) {
    test::TempDir dir;
    const auto file = dir / "f\xC3\xBCr \xE6\x97\xA5.txt";
    auto created = OwnedFile::create_new(file);
    ASSERT_TRUE(created.has_value());
    created->write("first");
    created->sync_and_close();
    EXPECT_FALSE(OwnedFile::create_new(file).has_value());
    EXPECT_EQ(test::read_file(file), "first");
    if (test::POSIX_MODES) {
        EXPECT_EQ(mode_of(file), fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_THROW(OwnedFile::create_new(dir / "missing" / "f"), FileError);
}

TEST(OwnedFile, ReplacingEmptiesTheFileAndTakesAwayOthersRights) {
    test::TempDir dir;
    const auto file = dir / "secret";
    test::write_file(file, "a longer old content");
    fs::permissions(file, fs::perms(0644));
    auto replaced = OwnedFile::replace(file);
    replaced.write("new");
    replaced.sync_and_close();
    EXPECT_EQ(test::read_file(file), "new");
    if (test::POSIX_MODES) {
        EXPECT_EQ(mode_of(file), fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_THROW(OwnedFile::replace(dir / "missing" / "f"), FileError);
}

}  // namespace
}  // namespace merrowfen::base
