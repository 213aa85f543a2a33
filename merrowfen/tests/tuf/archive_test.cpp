#include "tuf/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <memory>

#include "helpers/temp_dir.hpp"
#include "tuf/errors.hpp"

namespace merrowfen::tuf {
namespace {

namespace fs = std::filesystem;

struct Entry {
    std::string name;
    std::string content;    // a regular file
    std::string link = {};  // a symbolic link when set
    std::string hard = {};  // a hard link when set
};

// An archive with whatever names it is given, as an attacker would make one.
void make_archive(const fs::path& file, const std::vector<Entry>& entries) {
    std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_new(),
                                                                &archive_write_free);
    archive_write_add_filter_gzip(out.get());
    archive_write_set_format_pax_restricted(out.get());
    archive_write_open_filename(out.get(), file.c_str());
    for (const auto& e : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                            &archive_entry_free);
        archive_entry_set_pathname(entry.get(), e.name.c_str());
        archive_entry_set_perm(entry.get(), 0755);
        if (!e.link.empty()) {
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_symlink(entry.get(), e.link.c_str());
        } else if (!e.hard.empty()) {
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_hardlink(entry.get(), e.hard.c_str());
        } else {
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
        }
        archive_write_header(out.get(), entry.get());
        if (e.link.empty() && e.hard.empty())
            archive_write_data(out.get(), e.content.data(), e.content.size());
    }
    archive_write_close(out.get());
}

TEST(Archive, PacksAndUnpacksAnInstallationWithItsModes) {
    test::TempDir dir;
    test::write_file(dir / "install/main", "#!/bin/sh\necho new\n");
    ::chmod((dir / "install/main").c_str(), 0755);
    test::write_file(dir / "install/root.json", "{}");
    test::write_file(dir / "install/app/data.txt", "data");
    fs::create_symlink("data.txt", dir / "install/app/alias");
    pack_release(dir / "install", dir / "release.tar.gz");
    unpack_release(dir / "release.tar.gz", dir / "out");
    EXPECT_EQ(test::read_file(dir / "out/main"), "#!/bin/sh\necho new\n");
    EXPECT_EQ(fs::status(dir / "out/main").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    EXPECT_EQ(test::read_file(dir / "out/app/data.txt"), "data");
    EXPECT_EQ(fs::read_symlink(dir / "out/app/alias"), "data.txt");
    EXPECT_THROW(unpack_release(dir / "release.tar.gz", dir / "out"),
                 TufError);  // never into an existing dir
}

TEST(Archive, UnsafeEntriesAreRefusedAndNothingIsLeft) {
    const struct {
        const char* name;
        std::vector<Entry> entries;
    } CASES[] = {
        {"dot-dot", {{"main", "x"}, {"../x", "escaped"}}},
        {"dot-dot inside", {{"app/../../x", "escaped"}}},
        {"absolute", {{"/tmp/merrowfen-absolute-x", "escaped"}}},
        {"link outside", {{"evil", "", "../../etc/passwd"}}},
        {"absolute link", {{"evil", "", "/etc/passwd"}}},
        {"link then write through it",
         {{"d", "", "/tmp"}, {"d/merrowfen-through-link", "escaped"}}},
        {"hard link outside", {{"evil", "", "", "../outside"}}},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        make_archive(dir / "bad.tar.gz", c.entries);
        EXPECT_THROW(unpack_release(dir / "bad.tar.gz", dir / "out" / "release"), FormatError);
        EXPECT_FALSE(fs::exists(dir / "out" / "release"));
        EXPECT_FALSE(fs::exists(dir / "out" / "x"));
        EXPECT_FALSE(fs::exists(dir / "x"));
    }
    EXPECT_FALSE(fs::exists("/tmp/merrowfen-absolute-x"));
    EXPECT_FALSE(fs::exists("/tmp/merrowfen-through-link"));
}

TEST(Archive, BrokenArchiveIsAFormatError) {
    test::TempDir dir;
    test::write_file(dir / "junk.tar.gz", "this is not gzip");
    EXPECT_THROW(unpack_release(dir / "junk.tar.gz", dir / "out"), FormatError);
    EXPECT_FALSE(fs::exists(dir / "out"));
}

}  // namespace
}  // namespace merrowfen::tuf
