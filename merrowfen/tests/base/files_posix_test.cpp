// The owned files where another account may write the directory and the program runs as
// root: no file is created, written or given modes through a link planted at a name,
// and a file opened by its fixed name follows only links that root or the program made.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/files_posix.hpp"
#include "helpers/planted_links.hpp"
#include "helpers/temp_dir.hpp"

namespace merrowfen::base {
namespace {

namespace fs = std::filesystem;
using test::plant_link;
using test::Victim;

// Uses lstat, so a link at the name reports the link's own bits, not its target's; masking with
// 07777 keeps the set-id and sticky bits with the permissions. If lstat fails, the zeroed struct
// gives 0.
unsigned mode_of(const fs::path& file) {
    struct stat info {};
    ::lstat(file.c_str(), &info);
    return info.st_mode & 07777;
}

// True only for a regular file standing at the name itself: a link, even one to a regular file,
// gives false, as does a missing name, because lstat does not follow links.
bool is_plain_file(const fs::path& file) {
    struct stat info {};
    return ::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The directory others may write, and root's file outside it.
struct SharedDirectory {
    test::TempDir root;
    // Built from root, so root must be declared first: members are initialised in declaration
    // order.
    fs::path shared = root / "shared";
    // Lies under private, outside shared; its unchanged() check is what every test here asserts.
    Victim victim{root / "private" / "victim"};
    SharedDirectory() { fs::create_directories(shared); }
};

TEST(OwnedFilePosix, ANewFileIsNeverMadeThroughALinkAtItsName) {
    // Every test here plants links owned by another uid; when the helper gives a reason this
    // cannot be done, the test is skipped rather than failed.
    if (const char* why = test::why_links_cannot_be_given_away()) GTEST_SKIP() << why;
    SharedDirectory d;
    const struct {
        const char* name;
        fs::path target;
    } CASES[] = {
        {"a link to root's file", d.victim.path()},
        {"a link to a name not yet taken beside it", d.victim.path().parent_path() / "new"},
    };
    // Both cases use the same name, so the link is removed at the end of each pass; the second
    // case is a dangling link, which must not make create_new create "new" beside the victim.
    for (const auto& c : CASES) {
        const auto at = d.shared / "file";
        plant_link(c.target, at);
        // A link at the name counts as a taken name: create_new answers with an empty optional, as
        // for an existing file, and writes nothing through it.
        EXPECT_FALSE(OwnedFile::create_new(at).has_value()) << c.name;
        EXPECT_TRUE(d.victim.unchanged()) << c.name;
        EXPECT_FALSE(fs::exists(d.victim.path().parent_path() / "new")) << c.name;
        fs::remove(at);
    }
}

TEST(OwnedFilePosix, ModesAndBytesGoToTheOpenFileWhenItsNameIsSwappedForALink) {
    if (const char* why = test::why_links_cannot_be_given_away()) GTEST_SKIP() << why;
    SharedDirectory d;
    // The file is opened first; everything after the swap below goes through this open handle.
    auto file = OwnedFile::create_unique(d.shared, ".f.tmp-", "");
    // A second name keeps the file in sight once the other account has swapped its name.
    fs::create_hard_link(file.path(), d.root / "kept");
    plant_link(d.victim.path(), d.shared / "swap");
    // The rename puts the link at the file's name in one step while the file stays open, so the
    // name now leads to the victim.
    fs::rename(d.shared / "swap", file.path());
    // Write, mode and sync must act on the open file, so the victim stays as it was and the bytes
    // and mode 0644 show up under the hard link "kept".
    file.write("ours");
    file.set_mode(fs::perms(0644));
    file.sync_and_close();
    EXPECT_TRUE(d.victim.unchanged());
    EXPECT_EQ(test::read_file(d.root / "kept"), "ours");
    EXPECT_EQ(mode_of(d.root / "kept"), 0644u);
}

TEST(WriteFileAtomicallyPosix, LinksAtTheFinalNameOrAtTemporaryNamesAreNeverFollowed) {
    if (const char* why = test::why_links_cannot_be_given_away()) GTEST_SKIP() << why;
    // The names a writer of a fixed temporary name would have used, and the final name
    // itself, by the other account and by root.
    const struct {
        const char* name;
        const char* planted_at;
        // Who owns the planted link: 0 is root.
        uid_t owner;
    } CASES[] = {
        {"the final name, another user's link", "merrowfen.prom", test::OTHER_USER},
        {"the final name, root's link", "merrowfen.prom", 0},
        {"a fixed temporary name", "merrowfen.prom.tmp", test::OTHER_USER},
        {"a hidden temporary name", ".merrowfen.prom.tmp", test::OTHER_USER},
        {"a hidden temporary name with a part", ".merrowfen.prom.part-1", test::OTHER_USER},
    };
    for (const auto& c : CASES) {
        // A fresh directory per case, so the link of one case cannot stand in the way of the next.
        SharedDirectory d;
        const auto file = d.shared / "merrowfen.prom";
        plant_link(d.victim.path(), d.shared / c.planted_at, c.owner);
        // Even root's link at the final name is replaced, not written through, unlike
        // open_to_append below, which follows links of root.
        write_file_atomically(file, "metrics\n", fs::perms(0644));
        EXPECT_TRUE(d.victim.unchanged()) << c.name;
        // A plain file at the final name shows the link itself was renamed over, not followed.
        EXPECT_TRUE(is_plain_file(file)) << c.name;
        EXPECT_EQ(test::read_file(file), "metrics\n") << c.name;
        EXPECT_EQ(mode_of(file), 0644u) << c.name;
    }
}

// What open_to_append() (and the lock through the same open) makes of the name.
enum class Outcome { Opened, Refused };

TEST(OpenToAppendPosix, OnlyLinksOfRootOrOfTheProgramAreFollowed) {
    if (const char* why = test::why_links_cannot_be_given_away()) GTEST_SKIP() << why;
    using Setup = std::function<void(const SharedDirectory&, const fs::path& name)>;
    const struct {
        const char* name;
        Setup setup;
        Outcome outcome;
        // Null where the open must be refused and nothing may be written anywhere.
        const char* written_at;  // where the text lands, relative to the root directory
    } CASES[] = {
        {"no file yet", [](const auto&, const auto&) {}, Outcome::Opened, "shared/backup.log"},
        {"another user's link to root's file",
         [](const auto& d, const auto& name) { plant_link(d.victim.path(), name); },
         Outcome::Refused, nullptr},
        {"another user's link to a name not yet taken",
         [](const auto& d, const auto& name) { plant_link(d.root / "private" / "new", name); },
         Outcome::Refused, nullptr},
        {"root's link to a log on another disk",
         [](const auto& d, const auto& name) {
             test::write_file(d.root / "disk" / "backup.log", "old\n");
             // Root's link to a log that already holds "old\n", so the append must keep it.
             plant_link(d.root / "disk" / "backup.log", name, 0);
         },
         Outcome::Opened, "disk/backup.log"},
        {"root's relative link to a file yet to be made",
         [](const auto& d, const auto& name) {
             fs::create_directories(d.root / "disk");
             // A relative link resolves from the link's own directory, shared, to
             // root/disk/backup.log; disk is made first because the open creates only the file,
             // not its directory.
             plant_link("../disk/backup.log", name, 0);
         },
         Outcome::Opened, "disk/backup.log"},
        {"root's link to another user's link to root's file",
         [](const auto& d, const auto& name) {
             plant_link(d.victim.path(), d.shared / "theirs");
             // A chain: root's link leads to another user's link, and the whole open is refused,
             // not just the first link checked.
             plant_link(d.shared / "theirs", name, 0);
         },
         Outcome::Refused, nullptr},
        {"a second name of root's file",
         [](const auto& d, const auto& name) { fs::create_hard_link(d.victim.path(), name); },
         Outcome::Refused, nullptr},
        {"a FIFO", [](const auto&, const auto& name) { ::mkfifo(name.c_str(), 0666); },
         Outcome::Refused, nullptr},
        {"a directory", [](const auto&, const auto& name) { fs::create_directory(name); },
         Outcome::Refused, nullptr},
    };
    for (const auto& c : CASES) {
        SharedDirectory d;
        const auto name = d.shared / "backup.log";
        c.setup(d, name);
        // Read before the open so the append can be checked as old text plus "appended\n"; the
        // later checks expect it empty where no file existed yet.
        const std::string before =
            c.written_at ? test::read_file(d.root.path() / c.written_at) : std::string();
        const auto started = std::chrono::steady_clock::now();
        try {
            // The second argument describes the file in the error message; a refusal is thrown as
            // FileError.
            auto file = OwnedFile::open_to_append(name, "the log file");
            file.write("appended\n");
            EXPECT_EQ(c.outcome, Outcome::Opened) << c.name;
        } catch (const FileError& e) {
            EXPECT_EQ(c.outcome, Outcome::Refused) << c.name << ": " << e.what();
            // The message must carry the description followed by the path asked for.
            EXPECT_NE(std::string(e.what()).find("the log file " + name.string()),
                      std::string::npos)
                << c.name << ": " << e.what();
        }
        // A FIFO without a reader would block a plain open for writing; this bound shows the open
        // never waits on what it refuses.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << c.name;
        EXPECT_TRUE(d.victim.unchanged()) << c.name;
        EXPECT_FALSE(fs::exists(d.root / "private" / "new")) << c.name;
        if (c.written_at) {
            const auto written = d.root.path() / c.written_at;
            EXPECT_EQ(test::read_file(written), before + "appended\n") << c.name;
            // Only a file the open itself created is checked for 0600: an existing file keeps its
            // own mode.
            if (before.empty()) {
                EXPECT_EQ(mode_of(written), 0600u) << c.name;
            }
        }
    }
}

TEST(OpenToAppendPosix, ARefusedLinkIsNamedWithItsOwner) {
    if (const char* why = test::why_links_cannot_be_given_away()) GTEST_SKIP() << why;
    SharedDirectory d;
    const auto name = d.shared / "merrowfen.lock";
    plant_link(d.victim.path(), name);
    try {
        // Called directly, with the open flags and mode of a lock file; it is the same check that
        // open_to_append makes.
        open_refusing_foreign_links(name, O_RDWR | O_CREAT, 0600, "the lock file");
        ADD_FAILURE() << "another user's link was followed";
    } catch (const FileError& e) {
        // The exact text: the link's owner (plant_link's default, seen here as uid 65534) and the
        // two owners whose links are followed, root and the program's effective uid.
        EXPECT_EQ(std::string(e.what()),
                  "refusing to open the lock file " + name.string() + ": " + name.string() +
                      " is a symbolic link of uid 65534, and only links of root or of uid " +
                      std::to_string(::geteuid()) + " (this program) are followed");
    }
    EXPECT_TRUE(d.victim.unchanged());
}

// A disk that takes nothing (here /dev/full, which answers every write with ENOSPC) is
// told apart from other failures, naming the file meant; other failures stay FileError.
TEST(OwnedFilePosix, AFullDiskIsAFileSystemRefusalThatNamesTheFile) {
    // The open succeeds; only the write meets the full device.
    OwnedFile full = OwnedFile::open_to_append("/dev/full", "the test file");
    try {
        full.write("x");
        ADD_FAILURE() << "a write to /dev/full went through";
    } catch (const FileSystemRefused& e) {
        EXPECT_EQ(e.file(), "/dev/full");
        EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos)
            << e.what();
    }
    test::TempDir dir;
    try {
        (void)OwnedFile::create_new(dir / "missing" / "file");
        ADD_FAILURE() << "a file was made in a missing directory";
    } catch (const FileSystemRefused& e) {
        ADD_FAILURE() << "a missing directory taken for a full disk: " << e.what();
    } catch (const FileError&) {
    }
}

}  // namespace
}  // namespace merrowfen::base
