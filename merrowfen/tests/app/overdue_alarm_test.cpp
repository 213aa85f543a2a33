// The overdue alarm: raised once when a repository's limit runs out without a success,
// however its runs are going (failing, hung, none), cleared by the next success.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/overdue_alarm.hpp"

namespace merrowfen::app {
namespace {

using namespace std::chrono_literals;

struct Changes {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<OverdueChange> seen;
    OverdueAlarm::Report report() {
        return [this](const OverdueChange& c) {
            std::lock_guard lock(mutex);
            seen.push_back(c);
            changed.notify_all();
        };
    }
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return seen.size() >= n; });
    }
};

const Json SERVER = {{"REPO_NAME", "Server"}, {"BACKUP_INTERVAL", 60}};
const Json LAPTOP = {{"REPO_NAME", "Laptop"}, {"BACKUP_INTERVAL", 0.5}};

TEST(OverdueAlarm, DefaultLimitIsThreeIntervalsPlusAnHourUnlessTheSettingSaysOtherwise) {
    EXPECT_DOUBLE_EQ(overdue_limit_minutes(SERVER, std::nullopt), 240);
    EXPECT_DOUBLE_EQ(overdue_limit_minutes(LAPTOP, std::nullopt), 61.5);
    EXPECT_DOUBLE_EQ(overdue_limit_minutes(SERVER, 30.0), 30);

    EXPECT_EQ(overdue_minutes_setting(std::nullopt), std::nullopt);
    EXPECT_EQ(overdue_minutes_setting("90"), 90.0);
    EXPECT_EQ(overdue_minutes_setting("0.25"), 0.25);
    for (const char* bad : {"0", "-5", "zwei", "90 min", "", "nan", "inf", "1e300"})
        EXPECT_EQ(overdue_minutes_setting(std::string(bad)), std::nullopt) << bad;
}

TEST(OverdueAlarm, RaisedOnceWhenTheLimitRunsOutAndClearedByTheNextSuccess) {
    Changes changes;
    OverdueAlarm alarm(changes.report());
    const SteadyTime t0{};
    alarm.watch(SERVER, 240, t0);
    alarm.watch(LAPTOP, 61.5, t0);

    EXPECT_EQ(alarm.check(t0 + 10min), t0 + 61min + 30s);  // the nearer limit
    EXPECT_TRUE(changes.seen.empty());
    // Failed runs do not count as successes.
    alarm.run_ended(LAPTOP, false, t0 + 30min);
    EXPECT_EQ(alarm.check(t0 + 62min), t0 + 240min);
    ASSERT_EQ(changes.seen.size(), 1u);
    EXPECT_EQ(changes.seen[0].repo, &LAPTOP);
    EXPECT_TRUE(changes.seen[0].overdue);
    EXPECT_DOUBLE_EQ(changes.seen[0].since_minutes, 62);
    EXPECT_DOUBLE_EQ(changes.seen[0].limit_minutes, 61.5);

    // Once only, however often the clock is looked at.
    alarm.check(t0 + 100min);
    alarm.run_ended(LAPTOP, false, t0 + 110min);
    EXPECT_EQ(changes.seen.size(), 1u);

    // A success clears it (reported) and the limit runs again from there.
    alarm.run_ended(LAPTOP, true, t0 + 120min);
    ASSERT_EQ(changes.seen.size(), 2u);
    EXPECT_FALSE(changes.seen[1].overdue);
    EXPECT_DOUBLE_EQ(changes.seen[1].since_minutes, 120);
    EXPECT_EQ(alarm.check(t0 + 121min), t0 + 181min + 30s);
    // A success without a raised alarm reports nothing.
    alarm.run_ended(SERVER, true, t0 + 150min);
    EXPECT_EQ(changes.seen.size(), 2u);
    EXPECT_EQ(alarm.check(t0 + 150min), t0 + 181min + 30s);
    alarm.check(t0 + 182min);
    ASSERT_EQ(changes.seen.size(), 3u);
    EXPECT_EQ(changes.seen[2].repo, &LAPTOP);
    EXPECT_TRUE(changes.seen[2].overdue);
}

TEST(OverdueAlarm, NothingWatchedNeverComesDue) {
    Changes changes;
    OverdueAlarm alarm(changes.report());
    EXPECT_EQ(alarm.check(SteadyTime{} + 1000h), SteadyTime::max());
    alarm.watch(SERVER, 1e300, SteadyTime{});  // beyond what the clock can hold
    EXPECT_EQ(alarm.check(SteadyTime{} + 1000h), SteadyTime::max());
}

// On its own thread: a repository whose run hangs is raised while the run still goes,
// and a success wakes the thread to the new limit.
TEST(OverdueAlarm, ItsThreadRaisesAHungRepositoryAndFollowsASuccess) {
    Changes changes;
    OverdueAlarm alarm(changes.report());
    const Json* repo = &SERVER;
    alarm.watch(*repo, 0.005, std::chrono::steady_clock::now());  // 300 ms
    alarm.start();
    ASSERT_TRUE(changes.wait_for(1, 10s));
    EXPECT_TRUE(changes.seen[0].overdue);
    alarm.run_ended(*repo, true, std::chrono::steady_clock::now());
    ASSERT_TRUE(changes.wait_for(3, 10s));  // cleared, then raised again after 300 ms
    EXPECT_FALSE(changes.seen[1].overdue);
    EXPECT_TRUE(changes.seen[2].overdue);
}

}  // namespace
}  // namespace merrowfen::app
