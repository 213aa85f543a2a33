/*
 * These tests cover the release archive code. pack_release turns an installation directory into a
 * gzip tar, and unpack_release extracts one into a directory that must not yet exist. A local
 * helper writes archives directly through libarchive, so the tests can feed entries that
 * pack_release would never produce. The checks cover: contents and exec bits surviving a round
 * trip; unsafe names and links raising FormatError and leaving no output; modes being normalised;
 * size and entry limits; and targets reached through a symbolic link.
 */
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

// One archive member. In make_archive, directory is tested first, then link, then hard; an entry
// with none of these set is a regular file holding content.
struct Entry {
    std::string name;
    std::string content;    // a regular file
    std::string link = {};  // a symbolic link when set
    std::string hard = {};  // a hard link when set
    // Written into the header as given, including setuid, setgid and sticky bits, so the
    // unpacker's mode handling sees them.
    mode_t mode = 0755;
    bool directory = false;
};

// An archive with whatever names it is given, as an attacker would make one.
void make_archive(const fs::path& file, const std::vector<Entry>& entries) {
    // The deleter frees the writer when the function returns, whichever way it returns.
    std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_new(),
                                                                &archive_write_free);
    archive_write_add_filter_gzip(out.get());
    // Restricted pax writes ustar headers and adds pax extended headers only when a name or value
    // needs them.
    archive_write_set_format_pax_restricted(out.get());
    archive_write_open_filename(out.get(), file.c_str());
    for (const auto& e : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                            &archive_entry_free);
        archive_entry_set_pathname(entry.get(), e.name.c_str());
        archive_entry_set_perm(entry.get(), e.mode);
        archive_entry_set_uid(entry.get(), 0);
        if (e.directory) {
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
        } else if (!e.link.empty()) {
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_symlink(entry.get(), e.link.c_str());
        } else if (!e.hard.empty()) {
            // A hard link entry is a regular-file header with a link target and no size or body.
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_hardlink(entry.get(), e.hard.c_str());
        } else {
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
        }
        archive_write_header(out.get(), entry.get());
        // Only regular files carry a body; directory and link headers are followed by nothing.
        if (e.link.empty() && e.hard.empty() && !e.directory)
            archive_write_data(out.get(), e.content.data(), e.content.size());
    }
    // Closing flushes the last blocks and the gzip trailer; before this the file is incomplete.
    archive_write_close(out.get());
}

TEST(Archive, PacksAndUnpacksAnInstallationWithItsModes) {
    test::TempDir dir;
    test::write_file(dir / "install/main", "#!/bin/sh\necho new\n");
    fs::permissions(dir / "install/main", fs::perms(0755));
    test::write_file(dir / "install/root.json", "{}");
    test::write_file(dir / "install/app/data.txt", "data");
    pack_release(dir / "install", dir / "release.tar.gz");
    unpack_release(dir / "release.tar.gz", dir / "out");
    EXPECT_EQ(test::read_file(dir / "out/main"), "#!/bin/sh\necho new\n");
    // Only owner_exec is compared here; the exact normalised modes are checked in
    // ModesAreThePrograms.
    EXPECT_EQ(fs::status(dir / "out/main").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    EXPECT_EQ(test::read_file(dir / "out/app/data.txt"), "data");
    // The same valid archive is reused, so the refusal can only come from the target already
    // existing.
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
        // Links that each look harmless on their own and escape together.
        {"link chain",
         {{"d", "", "", "", 0755, true},
          {"d/up", "", ".."},
          {"a", "", "d/up/.."},
          {"b", "", "a/../etc/passwd"}}},
        {"the release directory itself a link", {{".", "", "../x"}}},
        {"link inside", {{"data", "x"}, {"alias", "", "data"}}},
        {"hard link inside", {{"data", "x"}, {"again", "", "", "data"}}},
    };
    // Each case gets a fresh TempDir, so leftovers from one case cannot satisfy or spoil another.
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        make_archive(dir / "bad.tar.gz", c.entries);
        // In "dot-dot" a valid main precedes the bad entry, so this also shows that files written
        // before the refusal are removed with the release directory. The two "inside" cases show
        // that links are refused even when they stay within the release.
        EXPECT_THROW(unpack_release(dir / "bad.tar.gz", dir / "out" / "release"), FormatError);
        EXPECT_FALSE(fs::exists(dir / "out" / "release"));
        EXPECT_FALSE(fs::exists(dir / "out" / "x"));
        EXPECT_FALSE(fs::exists(dir / "x"));
    }
    // These two paths lie outside every TempDir, so they are checked once after all cases.
    EXPECT_FALSE(fs::exists("/tmp/merrowfen-absolute-x"));
    EXPECT_FALSE(fs::exists("/tmp/merrowfen-through-link"));
}

// The link points at a sibling file inside the installation and is still refused.
TEST(Archive, PackingRefusesLinksAtOnce) {
    test::TempDir dir;
    test::write_file(dir / "install/main", "x");
    fs::create_symlink("main", dir / "install/alias");
    EXPECT_THROW(pack_release(dir / "install", dir / "release.tar.gz"), TufError);
}

// Expected result: directories and files with any exec bit become 0755, others 0644. For example
// 04777 main and 02775 tool both end at 0755, 0666 data at 0644, and the 0777 "." entry leaves the
// release directory itself (name "") at 0755.
TEST(Archive, ModesAreThePrograms) {
    test::TempDir dir;
    make_archive(dir / "r.tar.gz", {{".", "", "", "", 0777, true},
                                    {"bin", "", "", "", 01777, true},
                                    {"main", "#!/bin/sh\n", "", "", 04777},
                                    {"tool", "x", "", "", 02775},
                                    {"data", "x", "", "", 0666}});
    unpack_release(dir / "r.tar.gz", dir / "out");
    const struct {
        const char* name;
        mode_t mode;
    } CASES[] = {{"", 0755}, {"bin", 0755}, {"main", 0755}, {"tool", 0755}, {"data", 0644}};
    for (const auto& c : CASES) {
        struct stat info {};
        ASSERT_EQ(::stat((dir / "out" / c.name).c_str(), &info), 0) << c.name;
        // Masking with 07777 keeps the setuid, setgid and sticky bits, so any that survive make
        // the comparison fail.
        EXPECT_EQ(info.st_mode & 07777, c.mode) << c.name;
    }
}

TEST(Archive, SizeAndEntryLimitsHoldAndLeaveNothing) {
    test::TempDir dir;
    // 3 << 20 is 3 MiB of zero bytes.
    const std::string zeros(3 << 20, '\0');  // compresses to almost nothing
    make_archive(dir / "big.tar.gz", {{"zeros", zeros}});
    // The archive is under 64 KiB, so a limit of 2 MiB can only fail if it counts unpacked bytes
    // rather than archive size.
    EXPECT_LT(fs::file_size(dir / "big.tar.gz"), 64u << 10);
    std::vector<Entry> many;
    for (int i = 0; i < 20; ++i) many.push_back({"f" + std::to_string(i), "x"});
    make_archive(dir / "many.tar.gz", many);
    // Each limit is probed just below and exactly at the real value: 3 MiB of content fails at 2
    // MiB and passes at 3 MiB, and 20 entries fail at 19 and pass at 20, so both limits are
    // inclusive.
    const struct {
        const char* archive;
        UnpackLimits limits;
        bool ok;
    } CASES[] = {
        {"big.tar.gz", {.max_total_bytes = 2 << 20}, false},
        {"big.tar.gz", {.max_total_bytes = 3 << 20}, true},
        {"many.tar.gz", {.max_entries = 19}, false},
        {"many.tar.gz", {.max_entries = 20}, true},
    };
    for (const auto& c : CASES) {
        const fs::path out = dir / "out";
        if (c.ok) {
            EXPECT_NO_THROW(unpack_release(dir / c.archive, out, c.limits)) << c.archive;
        } else {
            EXPECT_THROW(unpack_release(dir / c.archive, out, c.limits), FormatError) << c.archive;
        }
        // The output exists exactly when the unpack succeeded.
        EXPECT_EQ(fs::exists(out), c.ok) << c.archive;
        // Removed because the next case unpacks into the same path, and unpack_release refuses an
        // existing directory.
        fs::remove_all(out);
    }
}

// ostree and similar systems: /opt -> var/opt.
TEST(Archive, UnpacksBelowADirectoryReachedThroughASymbolicLink) {
    test::TempDir dir;
    fs::create_directories(dir / "var/opt");
    fs::create_directory_symlink("var/opt", dir / "opt");
    make_archive(dir / "r.tar.gz", {{"main", "new"}});
    // The target and its missing parents Merrowfen and stage lie beyond the opt link.
    unpack_release(dir / "r.tar.gz", dir / "opt/Merrowfen/stage");
    // Reading through the real path confirms the file landed under var/opt.
    EXPECT_EQ(test::read_file(dir / "var/opt/Merrowfen/stage/main"), "new");
}

TEST(Archive, BrokenArchiveIsAFormatError) {
    test::TempDir dir;
    test::write_file(dir / "junk.tar.gz", "this is not gzip");
    EXPECT_THROW(unpack_release(dir / "junk.tar.gz", dir / "out"), FormatError);
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// An entry whose name is the release directory itself ("", "." or "./") must neither
// replace that directory by a file nor give it the packager's mode: the install step
// would copy from a file, or from a directory nobody can enter.
TEST(Archive, AnEntryNamingTheReleaseDirectoryLeavesItADirectory) {
    for (const char* name : {"", ".", "./"}) {
        SCOPED_TRACE(std::string("entry \"") + name + "\"");
        test::TempDir dir;
        make_archive(dir / "r.tar.gz", {{name, "replaced", "", "", 0644}});
        // Either a refusal or a usable directory is accepted; a file or an unenterable directory
        // is not.
        try {
            unpack_release(dir / "r.tar.gz", dir / "out");
        } catch (const FormatError&) {
            // symlink_status also catches a link left behind at out, which fs::exists would miss
            // if it dangled.
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out")));
            continue;
        }
        const auto type = fs::symlink_status(dir / "out").type();
        EXPECT_EQ(type, fs::file_type::directory);
        if (type == fs::file_type::directory) {
            // The entry asked for 0644, but the owner must still be able to read, write and enter
            // the directory.
            EXPECT_EQ(fs::status(dir / "out").permissions() & fs::perms::owner_all,
                      fs::perms::owner_all);
        }
    }
}

}  // namespace
}  // namespace merrowfen::tuf
