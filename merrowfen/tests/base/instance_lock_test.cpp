// The installation's lock: held once, free again when its holder lets go.
#include "base/instance_lock.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"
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
        // The file may be read and replaced by others; only its lock counts.
        EXPECT_EQ(test::read_file(file), "");
    }
    EXPECT_TRUE(InstanceLock::try_acquire(file).has_value());
    EXPECT_THROW(InstanceLock::try_acquire(dir / "missing" / "merrowfen.lock"), FileError);
}

}  // namespace
}  // namespace merrowfen::base
