// Owned files: created new, under names of their own or replaced, written, made durable;
// only their owner may read them where the platform has mode bits unless asked for
// other modes; files replaced whole by a rename, leaving nothing behind on a failure.
#include "base/files.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "helpers/platform.hpp"
#include "helpers/temp_dir.hpp"

namespace merrowfen::base {
namespace {

namespace fs = std::filesystem;

// fs::status follows links, so on a link this gives the target's bits; masked to the nine
// permission bits.
fs::perms mode_of(const fs::path& file) {
    return fs::status(file).permissions() & fs::perms::all;
}

TEST(OwnedFile, ANewFileNeverTakesTheNameOfAnExistingOne) {
    test::TempDir dir;
    // A name with multibyte UTF-8 characters and a space, so such names must go through as they
    // are.
    const auto file = dir / "f\xC3\xBCr \xE6\x97\xA5.txt";
    auto created = OwnedFile::create_new(file);
    ASSERT_TRUE(created.has_value());
    created->write("first");
    created->sync_and_close();
    // An existing name gives an empty optional, not a throw, and leaves the file's content alone.
    EXPECT_FALSE(OwnedFile::create_new(file).has_value());
    EXPECT_EQ(test::read_file(file), "first");
    if (test::POSIX_MODES) {
        EXPECT_EQ(mode_of(file), fs::perms::owner_read | fs::perms::owner_write);
    }
    // A missing directory is an error, not a taken name, so it throws.
    EXPECT_THROW(OwnedFile::create_new(dir / "missing" / "f"), FileError);
}

TEST(OwnedFile, ReplacingEmptiesTheFileAndTakesAwayOthersRights) {
    test::TempDir dir;
    const auto file = dir / "secret";
    test::write_file(file, "a longer old content");
    fs::permissions(file, fs::perms(0644));
    // The old text is longer than the new one, so leftover bytes would show if replace did not
    // truncate; its 0644 must come back as 0600.
    auto replaced = OwnedFile::replace(file);
    replaced.write("new");
    replaced.sync_and_close();
    EXPECT_EQ(test::read_file(file), "new");
    if (test::POSIX_MODES) {
        EXPECT_EQ(mode_of(file), fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_THROW(OwnedFile::replace(dir / "missing" / "f"), FileError);
}

TEST(OwnedFile, UniqueNamesHaveThePrefixAndSuffixAskedForAndNeverRepeat) {
    test::TempDir dir;
    std::set<std::string> names;
    for (int i = 0; i < 50; ++i) {
        auto file = OwnedFile::create_unique(dir.path(), "merrowfen_install_", ".bat");
        file.write("x");
        file.sync_and_close();
        const std::string name = file.path().filename().string();
        // 18 characters of prefix, 12 chosen ones, 4 of suffix: 34 in all.
        ASSERT_EQ(name.size(), std::string("merrowfen_install_").size() + 12 + 4) << name;
        EXPECT_TRUE(name.starts_with("merrowfen_install_") && name.ends_with(".bat")) << name;
        EXPECT_EQ(file.path().parent_path(), dir.path());
        if (test::POSIX_MODES) {
            EXPECT_EQ(mode_of(file.path()), fs::perms::owner_read | fs::perms::owner_write);
        }
        names.insert(name);
    }
    // 50 files kept under 50 distinct names: no name came back twice.
    EXPECT_EQ(names.size(), 50u);
    EXPECT_THROW(OwnedFile::create_unique(dir / "missing", ".x", ""), FileError);
}

// Gives the last entry of dir other than known, or an empty path if known is alone; used to show
// no temporary is left.
fs::path only_entry_but(const fs::path& dir, const fs::path& known) {
    fs::path other;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path() != known) other = entry.path();
    return other;
}

TEST(PendingFile, TheTemporaryNameIsHiddenBesideTheFileAndNeverEndsInItsExtension) {
    test::TempDir dir;
    for (const char* name : {"merrowfen.prom", "root.json", "update_and_restart.sh"}) {
        PendingFile pending(dir / name);
        const std::string temporary = pending.temporary_path().filename().string();
        EXPECT_EQ(pending.temporary_path().parent_path(), dir.path());
        // The temporary of "root.json" starts with ".root.json.tmp-", in the same directory as the
        // final file.
        EXPECT_TRUE(temporary.starts_with("." + std::string(name) + ".tmp-")) << temporary;
        EXPECT_FALSE(temporary.ends_with(".prom") || temporary.ends_with(".json") ||
                     temporary.ends_with(".sh"))
            << temporary;
        // The temporary exists from construction on, before anything is written.
        EXPECT_TRUE(fs::exists(pending.temporary_path()));
    }
    // Dropped uncommitted: nothing is left.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A failure on a temporary is reported for the file it stands in for.
TEST(PendingFile, ATemporaryNameLeadsBackToItsFinalFile) {
    test::TempDir dir;
    // Hidden names, and one that itself looks like a temporary, still lead back to their own final
    // names.
    for (const char* name : {"timestamp.json", "merrowfen.prom", ".hidden", "a.tmp-b"}) {
        PendingFile pending(dir / name);
        EXPECT_EQ(final_path_of(pending.temporary_path()), dir / name) << name;
    }
    // Only a leading dot, ".tmp-" and a 12-character tail match:
    // ".timestamp.json.tmp-ABCDEFGHIJ12" drops the dot and ".tmp-ABCDEFGHIJ12" to give
    // "timestamp.json"; a short tail, no leading dot, or a name without the pattern comes back
    // unchanged.
    const struct {
        const char* path;
        const char* final_path;
    } CASES[] = {
        {"d/timestamp.json", "d/timestamp.json"},
        {"d/.timestamp.json.tmp-ABCDEFGHIJ12", "d/timestamp.json"},
        {"d/.timestamp.json.tmp-short", "d/.timestamp.json.tmp-short"},  // not our pattern
        {"d/timestamp.json.tmp-ABCDEFGHIJ12", "d/timestamp.json.tmp-ABCDEFGHIJ12"},
        {"d", "d"},
    };
    for (const auto& c : CASES) EXPECT_EQ(final_path_of(c.path), c.final_path) << c.path;
}

// What a process killed between a PendingFile's creation and its commit() left behind is
// removed at the next start: the temporaries of the one name asked for, or of every name,
// and nothing else that only looks alike.
TEST(PendingFile, LeftoversOfAKilledProcessAreRemovedAndNothingElse) {
    test::TempDir dir;
    const auto leftover = [&](const std::string& name) {
        // Made with the same naming that PendingFile uses for its temporaries, as a killed process
        // would have left them.
        auto file = OwnedFile::create_unique(dir.path(), "." + name + ".tmp-", "");
        file.write("half");
        file.sync_and_close();
        return file.path();
    };
    const auto status = leftover("merrowfen.prom");
    const auto root = leftover("root.json");
    // Each just misses the pattern: a short tail, a suffix after the tail, no leading dot, no
    // final name, or an underscore in the tail.
    const std::vector<std::string> kept = {
        "merrowfen.prom",         "root.json",          ".merrowfen.prom.tmp-short",
        ".x.tmp-abcdefghijkl.js", "x.tmp-abcdefghijkl", ".tmp-abcdefghijkl",
        ".x.tmp-abcdefghij_l"};
    for (const auto& name : kept) test::write_file(dir / name, "kept");

    // With a name, only that name's temporaries go; the count of removed files is returned.
    EXPECT_EQ(remove_pending_leftovers(dir.path(), "merrowfen.prom"), 1U);
    EXPECT_FALSE(fs::exists(status));
    EXPECT_TRUE(fs::exists(root));
    // Without a name, the temporaries of every name go, here the one left over.
    EXPECT_EQ(remove_pending_leftovers(dir.path()), 1U);
    EXPECT_FALSE(fs::exists(root));
    for (const auto& name : kept) EXPECT_EQ(test::read_file(dir / name), "kept") << name;
    // A missing directory removes nothing and gives 0 rather than throwing.
    EXPECT_EQ(remove_pending_leftovers(dir / "missing"), 0U);
}

TEST(PendingFile, ReplacesTheFileWholeWithTheModesAskedFor) {
    test::TempDir dir;
    const auto file = dir / "merrowfen.prom";
    test::write_file(file, "an old and longer text");
    write_file_atomically(file, "new", fs::perms(0644));
    EXPECT_EQ(test::read_file(file), "new");
    if (test::POSIX_MODES) {
        EXPECT_EQ(mode_of(file), fs::perms(0644));
    }
    // Without modes asked for, the file is owner-only again: the earlier 0644 is not carried over.
    write_file_atomically(file, "private");
    EXPECT_EQ(test::read_file(file), "private");
    if (test::POSIX_MODES) {
        EXPECT_EQ(mode_of(file), fs::perms::owner_read | fs::perms::owner_write);
    }
    // Nothing besides the final file remains, so no temporary was left behind.
    EXPECT_EQ(only_entry_but(dir.path(), file), fs::path());
}

TEST(PendingFile, AFailedReplacementLeavesTheOldFileAndNoTemporaryOne) {
    test::TempDir dir;
    // A directory with an entry cannot be renamed over: the rename fails.
    const auto target = dir / "cache";
    test::write_file(target / "inside", "kept");
    // The failed rename throws and must take its temporary away with it.
    EXPECT_THROW(write_file_atomically(target, "new"), FileError);
    EXPECT_EQ(test::read_file(target / "inside"), "kept");
    EXPECT_EQ(only_entry_but(dir.path(), target), fs::path());
    {
        // Dropped without commit(): the temporary is removed and the final name never comes into
        // being.
        PendingFile pending(dir / "never");
        pending.write("half");
    }
    EXPECT_FALSE(fs::exists(dir / "never"));
    EXPECT_EQ(only_entry_but(dir.path(), target), fs::path());
    // A missing directory throws before any temporary could be made.
    EXPECT_THROW(write_file_atomically(dir / "missing" / "f", "x"), FileError);
}

TEST(OwnedFile, AppendingKeepsWhatIsThereAndCreatesAMissingFileForItsOwner) {
    test::TempDir dir;
    const auto file = dir / "backup.log";
    {
        auto log = OwnedFile::open_to_append(file, "the log file");
        log.write("eins\n");
    }
    {
        auto log = OwnedFile::open_to_append(file, "the log file");
        log.write("zwei\n");
    }
    EXPECT_EQ(test::read_file(file), "eins\nzwei\n");
    if (test::POSIX_MODES) {
        EXPECT_EQ(mode_of(file), fs::perms::owner_read | fs::perms::owner_write);
    }
    // The error names both the description given and the file.
    try {
        OwnedFile::open_to_append(dir / "missing" / "backup.log", "the log file");
        ADD_FAILURE() << "a file in a missing directory was opened";
    } catch (const FileError& e) {
        EXPECT_NE(std::string(e.what()).find("the log file"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("backup.log"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace merrowfen::base
