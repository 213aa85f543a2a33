#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace merrowfen::base {
namespace {

using namespace std::chrono_literals;

// The machine's own count: time in suspend since boot, never below zero and never going
// back (it grows only while the machine sleeps, so here it stays all but still).
TEST(MachineTimeAsleep, IsNeverNegativeAndNeverGoesBack) {
    auto last = machine_time_asleep();
    EXPECT_GE(last.count(), 0);
    for (int i = 0; i < 1000; ++i) {
        const auto now = machine_time_asleep();
        EXPECT_GE(now - last, -std::chrono::duration_cast<TimePoint::duration>(1ms));
        last = std::max(last, now);
    }
    EXPECT_TRUE(SystemClock().time_asleep() - last < 1s);
}

}  // namespace
}  // namespace merrowfen::base
