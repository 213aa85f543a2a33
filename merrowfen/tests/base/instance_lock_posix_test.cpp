// The installation's lock beside a directory another account may write: a link planted
// at its name is refused, one of root's is followed.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "base/error.hpp"
#include "base/instance_lock.hpp"
#include "helpers/planted_links.hpp"
#include "helpers/temp_dir.hpp"

namespace merrowfen::base {
namespace {

namespace fs = std::filesystem;

// Another uid's link at the lock's name throws FileError rather than giving an empty optional,
// naming the lock file and the link's owner.
TEST(InstanceLockPosix, AnotherUsersLinkAtTheNameIsRefusedAndItsTargetUntouched) {
    if (const char* why = test::why_links_cannot_be_given_away()) GTEST_SKIP() << why;
    test::TempDir dir;
    const test::Victim victim(dir / "private" / "victim");
    const auto file = dir / "merrowfen.lock";
    test::plant_link(victim.path(), file);
    try {
        InstanceLock::try_acquire(file);
        ADD_FAILURE() << "the lock was taken through another user's link";
    } catch (const FileError& e) {
        EXPECT_NE(std::string(e.what()).find("the lock file " + file.string()), std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("symbolic link of uid 65534"), std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(victim.unchanged());
}

TEST(InstanceLockPosix, RootsLinkAtTheNameIsFollowedAndTheLockHeldThroughIt) {
    if (const char* why = test::why_links_cannot_be_given_away()) GTEST_SKIP() << why;
    test::TempDir dir;
    const auto file = dir / "merrowfen.lock";
    fs::create_directories(dir / "run");
    // Root's link (owner 0) to a lock file not yet made in run.
    test::plant_link(dir / "run" / "merrowfen.lock", file, 0);
    {
        auto held = InstanceLock::try_acquire(file);
        ASSERT_TRUE(held.has_value());
        // Taking the target directly fails while the lock is held through the link, so both names
        // lock the same file.
        EXPECT_FALSE(InstanceLock::try_acquire(dir / "run" / "merrowfen.lock").has_value());
        // The holder's pid is written to the target, not to a file replacing the link.
        EXPECT_EQ(test::read_file(dir / "run" / "merrowfen.lock"),
                  std::to_string(::getpid()) + "\n");
    }
    // Letting go leaves root's link where it was, and the lock can be taken through it again.
    EXPECT_TRUE(test::is_link(file));
    EXPECT_TRUE(InstanceLock::try_acquire(file).has_value());
}

}  // namespace
}  // namespace merrowfen::base
