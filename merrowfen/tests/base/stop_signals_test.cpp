#include "base/stop_signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace merrowfen::base {
namespace {

using namespace std::chrono_literals;

// The signals the watcher took, in order; a test waits for a number of them.
class Taken {
  public:
    void add(int number) {
        std::lock_guard lock(mutex_);
        numbers_.push_back(number);
        changed_.notify_all();
    }
    std::vector<int> wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 60s, [&] { return numbers_.size() >= n; });
        return numbers_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> numbers_;
};

TEST(StopSignalWatcher, TakesTheStopSignalsAndNoSignalFromOutsideEndsIt) {
    // As main() does before any thread exists; SIGUSR2 is blocked too, so that it stays
    // pending here instead of ending the test process.
    block_stop_signals();
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &usr2, nullptr);

    Taken taken;
    {
        // SIGUSR1 asks for the log to be reopened (noted here as 0) and is no stop.
        StopSignalWatcher watcher([&taken](int number) { taken.add(number); },
                                  [&taken] { taken.add(0); });
        // Anyone may send a signal; none of them may end the watcher.
        ::kill(::getpid(), SIGUSR2);
        ::kill(::getpid(), SIGUSR1);
        EXPECT_EQ(taken.wait_for(1), std::vector<int>{0});
        ::kill(::getpid(), SIGTERM);
        EXPECT_EQ(taken.wait_for(2), (std::vector<int>{0, SIGTERM}));
        ::kill(::getpid(), SIGINT);
        EXPECT_EQ(taken.wait_for(3), (std::vector<int>{0, SIGTERM, SIGINT}));
    }  // only its owner ends it

    const timespec now{};
    while (::sigtimedwait(&usr2, nullptr, &now) == SIGUSR2) {
    }
}

}  // namespace
}  // namespace merrowfen::base
