#include <time.h>

#include <chrono>

#include "base/clock.hpp"

namespace merrowfen::base {

namespace {

std::chrono::nanoseconds read(clockid_t id) {
    timespec at{};
    ::clock_gettime(id, &at);
    return std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec);
}

}  // namespace

TimePoint::duration machine_time_asleep() {
    // Both count from boot; only CLOCK_BOOTTIME goes on in suspend, and neither moves
    // when the wall clock is set.
    return std::chrono::duration_cast<TimePoint::duration>(read(CLOCK_BOOTTIME) -
                                                           read(CLOCK_MONOTONIC));
}

}  // namespace merrowfen::base
