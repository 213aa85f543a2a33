// What a program with full rights refuses: a path that another account owns or may
// write, or a directory above it that allows that, links followed. The tests run as root
// and make "another account" with chown to nobody (65534).
#include "base/path_trust.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers/temp_dir.hpp"

namespace merrowfen::base {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Files and directories chowned to this uid count as another account's; the expected messages name
// it as uid 65534.
constexpr uid_t NOBODY = 65534;

TEST(ChangeableByOthers, OwnersModesAndLinksFromTheRootDown) {
    // Only root may chown a file to another uid, so without it no case can be arranged.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another account";
    const struct {
        const char* name;
        std::function<void(const fs::path& top)> arrange;  // top/dir/config.json exists
        // at_fault is relative to top and is joined with it at the check below, so the message
        // must name the full path, then why.
        const char* at_fault;  // the part of the path named, or nullptr when it is safe
        const char* why;
    } CASES[] = {
        {"root's own, 0600 in 0755", [](const fs::path&) {}, nullptr, nullptr},
        {"the file writable by all",
         [](const fs::path& top) { ::chmod((top / "dir/config.json").c_str(), 0666); },
         "dir/config.json", "may be written by every account (mode 0666)"},
        {"the file writable by a group",
         [](const fs::path& top) {
             ::chown((top / "dir/config.json").c_str(), 0, NOBODY);
             ::chmod((top / "dir/config.json").c_str(), 0620);
         },
         "dir/config.json", "may be written by its group"},
        {"the file writable by root's group",
         [](const fs::path& top) { ::chmod((top / "dir/config.json").c_str(), 0660); }, nullptr,
         nullptr},
        {"the file owned by another account",
         [](const fs::path& top) { ::chown((top / "dir/config.json").c_str(), NOBODY, 0); },
         "dir/config.json", "is owned by another account (uid 65534)"},
        {"a directory above owned by another account",
         [](const fs::path& top) { ::chown((top / "dir").c_str(), NOBODY, NOBODY); }, "dir",
         "is owned by another account"},
        {"a directory above writable by all",
         [](const fs::path& top) { ::chmod((top / "dir").c_str(), 0777); }, "dir",
         "may be written by every account (mode 0777)"},
        {"a sticky directory writable by all, root's entry in it",
         [](const fs::path& top) { ::chmod((top / "dir").c_str(), 01777); }, nullptr, nullptr},
        {"a sticky directory writable by all, another's entry in it",
         [](const fs::path& top) {
             ::chmod((top / "dir").c_str(), 01777);
             ::chown((top / "dir/config.json").c_str(), NOBODY, NOBODY);
         },
         "dir", "may be written by every account (mode 1777)"},
        {"a link of another account's",
         [](const fs::path& top) {
             // The link's target is root's file 0600 in top, but lchown gives the link itself to
             // nobody: the link's own owner is judged, so the fault lies at dir/config.json.
             fs::rename(top / "dir/config.json", top / "real.json");
             fs::create_symlink(top / "real.json", top / "dir/config.json");
             ::lchown((top / "dir/config.json").c_str(), NOBODY, NOBODY);
         },
         "dir/config.json", "is owned by another account"},
        {"root's link to a file another account may write",
         [](const fs::path& top) {
             // The only change on the followed path: root's 0755 directory and root's link stay,
             // while the target lies in a directory every account may write.
             fs::create_directories(top / "open");
             ::chmod((top / "open").c_str(), 0777);
             fs::rename(top / "dir/config.json", top / "open/config.json");
             // The relative target resolves from dir, to top/open/config.json, so the fault is
             // named at open, not at the link.
             fs::create_symlink("../open/config.json", top / "dir/config.json");
         },
         "open", "may be written by every account"},
        {"root's link to a safe file",
         [](const fs::path& top) {
             // A relative link owned by root to root's 0600 file in root's 0755 top: nothing on
             // either path is open to others, so no problem is expected.
             fs::rename(top / "dir/config.json", top / "real.json");
             fs::create_symlink("../real.json", top / "dir/config.json");
         },
         nullptr, nullptr},
    };
    // Each case gets a fresh temporary directory, so no case's chown or chmod carries over into
    // the next.
    for (const auto& c : CASES) {
        test::TempDir temp;
        const fs::path top = temp.path();
        // The test runs as root, so both of these start out as root's; the chmods give the safe
        // base of 0755 and 0600.
        test::write_file(top / "dir/config.json", "{}");
        ::chmod((top / "dir").c_str(), 0755);
        ::chmod((top / "dir/config.json").c_str(), 0600);
        c.arrange(top);
        const auto problem = changeable_by_others(top / "dir/config.json");
        // A nullptr at_fault means the path must be accepted: the result has to be std::nullopt.
        if (!c.at_fault) {
            EXPECT_EQ(problem, std::nullopt) << c.name;
            continue;
        }
        ASSERT_TRUE(problem) << c.name;
        // For example, with top "/tmp/t" and the "writable by all" directory case, the message
        // must contain "/tmp/t/dir may be written by every account (mode 0777)".
        EXPECT_THAT(*problem, HasSubstr((top / c.at_fault).string() + " " + c.why)) << c.name;
    }
}

TEST(ChangeableByOthers, WhatDoesNotExistYetIsJudgedByWhatIsAboveIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another account";
    test::TempDir temp;
    // Nothing below temp exists, and temp is accepted, so the missing parts raise no problem.
    EXPECT_EQ(changeable_by_others(temp / "not/yet/there"), std::nullopt);
    fs::create_directories(temp / "open");
    ::chmod((temp / "open").c_str(), 0777);
    // open exists with mode 0777 and nothing below it does: the existing directory decides.
    // value_or("") turns a missing problem into a failed match instead of an empty optional being
    // read.
    EXPECT_THAT(changeable_by_others(temp / "open/cache/metadata").value_or(""),
                HasSubstr("may be written by every account"));
    // /tmp itself: sticky, so what root owns in it is safe.
    EXPECT_EQ(changeable_by_others(temp.path()), std::nullopt);
}

}  // namespace
}  // namespace merrowfen::base
