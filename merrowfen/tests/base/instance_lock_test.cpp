// The installation's lock: held once, free again when its holder lets go.
#include "base/instance_lock.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "base/error.hpp"
#include "helpers/platform.hpp"
#include "helpers/temp_dir.hpp"

namespace merrowfen::base {
namespace {

TEST(InstanceLock, OnlyOneHolderAtATimeAndFreeAgainAfterwards) {
    test::TempDir dir;
    const auto file = dir / "merrowfen.lock";
    {
        auto first = InstanceLock::try_acquire(file);
        ASSERT_TRUE(first.has_value());
        EXPECT_FALSE(InstanceLock::try_acquire(file).has_value());
        // The file names the holder's process for whoever signals it (logrotate); only its
        // lock counts, not what it holds.
        if (test::LOCK_FILE_NAMES_ITS_HOLDER) {
            EXPECT_EQ(test::read_file(file), std::to_string(::getpid()) + "\n");
        }
        // A second try, refused, leaves the holder's name alone.
        EXPECT_FALSE(InstanceLock::try_acquire(file).has_value());
        if (test::LOCK_FILE_NAMES_ITS_HOLDER) {
            EXPECT_EQ(test::read_file(file), std::to_string(::getpid()) + "\n");
        }
    }
    EXPECT_TRUE(InstanceLock::try_acquire(file).has_value());
    EXPECT_THROW(InstanceLock::try_acquire(dir / "missing" / "merrowfen.lock"), FileError);
}

}  // namespace
}  // namespace merrowfen::base
