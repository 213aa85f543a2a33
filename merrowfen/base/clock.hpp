// clock.hpp — the scheduler's source of time and its way of sleeping, so tests can
// move time by hand. Wall-clock time: a run that fell due while the machine slept is
// due as soon as it wakes; how long it slept is told apart from a clock set by hand by
// time_asleep(). Implementations are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace merrowfen::base {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
  public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    // Sleeps on `wake` (whose mutex `lock` holds) until `deadline` or until notified.
    // May return early; the caller re-checks.
    virtual void sleep_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                             TimePoint deadline) = 0;
    // The machine's time in suspend since it booted (or any fixed start): it grows only
    // while the machine sleeps, never when the wall clock is set. None by default.
    virtual TimePoint::duration time_asleep() const { return {}; }
};

// Linux: CLOCK_BOOTTIME less CLOCK_MONOTONIC; Windows: the interrupt time less its
// unbiased form (clock_posix.cpp, clock_win32.cpp).
TimePoint::duration machine_time_asleep();

class SystemClock final : public Clock {
  public:
    TimePoint now() const override { return std::chrono::system_clock::now(); }
    void sleep_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                     TimePoint deadline) override {
        // Never sleep more than a minute at a time: should the wall clock jump (a suspend,
        // a manual change) the loop looks again soon instead of trusting an old deadline.
        const auto cap = now() + std::chrono::minutes(1);
        wake.wait_until(lock, deadline < cap ? deadline : cap);
    }
    TimePoint::duration time_asleep() const override { return machine_time_asleep(); }
};

}  // namespace merrowfen::base
