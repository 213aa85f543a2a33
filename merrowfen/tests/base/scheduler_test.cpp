#include "base/scheduler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "base/error.hpp"
#include "base/log.hpp"
#include "helpers/log_capture.hpp"

namespace merrowfen::base {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Time moves only when the test says so; the loop sleeps until notified.
class ManualClock final : public Clock {
  public:
    TimePoint now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void sleep_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                     TimePoint deadline) override {
        {
            std::lock_guard clock_lock(mutex_);
            ++sleeps_;
        }
        if (now() < deadline) wake.wait(lock);
    }
    void advance(TimePoint::duration by) {
        std::lock_guard lock(mutex_);
        now_ += by;
    }
    int sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

  private:
    mutable std::mutex mutex_;
    TimePoint now_ = TimePoint{} + 1000h;
    int sleeps_ = 0;
};

// Counts runs; a test can wait for a number of them, or hold runs at a gate.
class Runs {
  public:
    void run() {
        std::unique_lock lock(mutex_);
        ++count_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    void wait_for(int n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return count_ >= n; });
    }
    void set_open(bool open) {
        std::lock_guard lock(mutex_);
        open_ = open;
        changed_.notify_all();
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
    bool open_ = true;
};

struct SchedulerTest : ::testing::Test {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    Scheduler scheduler{clock};
    Runs runs;

    JobId add(double minutes, std::string name = "job") {
        return scheduler.add_job({name, minutes, [this] { runs.run(); }, "BACKUP_INTERVAL"});
    }
    JobInfo info(JobId id) {
        for (const auto& job : scheduler.jobs())
            if (job.id == id) return job;
        throw std::runtime_error("no such job");
    }
};

TEST_F(SchedulerTest, RefusesIntervalsThatAreNotAboveZeroNamingTheSetting) {
    for (const double minutes : {0.0, -1.0, -0.001, std::nan(""), 1e300}) {
        try {
            add(minutes);
            ADD_FAILURE() << "accepted " << minutes;
        } catch (const ConfigError& e) {
            EXPECT_THAT(e.what(), HasSubstr("BACKUP_INTERVAL")) << minutes;
        }
    }
    EXPECT_TRUE(scheduler.jobs().empty());
}

TEST_F(SchedulerTest, FractionalMinutesAreHonoured) {
    const auto start = clock->now();
    const JobId id = add(0.5);
    EXPECT_EQ(info(id).interval, 30s);
    EXPECT_EQ(info(id).next_run, start + 30s);

    clock->advance(29s);
    scheduler.run_due_jobs();
    scheduler.wait_until_idle();
    EXPECT_EQ(runs.count(), 0);

    clock->advance(1s);
    scheduler.run_due_jobs();
    scheduler.wait_until_idle();
    EXPECT_EQ(runs.count(), 1);
    EXPECT_EQ(info(id).next_run, start + 60s);
}

TEST_F(SchedulerTest, NextRunTimeCanBeSetToNow) {
    const JobId id = add(45);
    scheduler.set_next_run_time(id, clock->now());
    EXPECT_EQ(scheduler.run_due_jobs(), clock->now() + 45min);
    runs.wait_for(1);
    EXPECT_THROW(scheduler.set_next_run_time(id + 100, clock->now()), Error);
}

TEST_F(SchedulerTest, JobStillRunningIsSkippedForThatTime) {
    test::LogCapture log_text;
    const auto start = clock->now();
    const JobId id = add(1, "Backup A");
    scheduler.set_next_run_time(id, start);
    runs.set_open(false);
    scheduler.run_due_jobs();
    runs.wait_for(1);

    clock->advance(1min);
    scheduler.run_due_jobs();
    EXPECT_EQ(info(id).runs_started, 1u);
    EXPECT_EQ(info(id).next_run, start + 2min);
    EXPECT_THAT(log_text.text(), HasSubstr("INFO:scheduler:Job Backup A läuft noch"));

    runs.set_open(true);
    scheduler.wait_until_idle();
    clock->advance(1min);
    scheduler.run_due_jobs();
    runs.wait_for(2);
    EXPECT_EQ(info(id).runs_started, 2u);
}

TEST_F(SchedulerTest, MissedTimesCoalesceIntoOneRunThenKeepTheInterval) {
    // As after a suspend: the wall clock jumped ten and a half intervals.
    const auto start = clock->now();
    const JobId id = add(1);
    clock->advance(10min + 30s);
    scheduler.run_due_jobs();
    scheduler.wait_until_idle();
    EXPECT_EQ(runs.count(), 1);
    EXPECT_EQ(info(id).next_run, start + 11min);
}

TEST_F(SchedulerTest, FailedRunIsLoggedNamingTheJobAndTheJobStays) {
    test::LogCapture log_text;
    int attempts = 0;
    const JobId id = scheduler.add_job({"Backup Kaputt", 1, [&attempts] {
                                            ++attempts;
                                            throw Error("tool exploded");
                                        }});
    for (int i = 0; i < 2; ++i) {
        clock->advance(1min);
        scheduler.run_due_jobs();
        scheduler.wait_until_idle();
    }
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(scheduler.jobs().size(), 1u);
    EXPECT_EQ(info(id).runs_started, 2u);
    EXPECT_THAT(log_text.text(), HasSubstr("ERROR:scheduler:Job Backup Kaputt fehlgeschlagen\n"));
    EXPECT_THAT(log_text.text(), HasSubstr("tool exploded"));
}

TEST_F(SchedulerTest, StartRunsDueJobsSleepsAndStopsOnShutdownFromAnotherThread) {
    const JobId id = add(5);
    scheduler.set_next_run_time(id, clock->now());
    std::thread loop([this] { scheduler.start(); });
    runs.wait_for(1);

    // The loop sleeps until woken; moving the clock past the due time runs the job again.
    clock->advance(5min);
    scheduler.notify();
    runs.wait_for(2);

    scheduler.shutdown();
    loop.join();
    EXPECT_EQ(runs.count(), 2);
}

TEST_F(SchedulerTest, RunsOfDifferentJobsGoOnAtTheSameTime) {
    const JobId a = add(1, "a");
    const JobId b = add(1, "b");
    scheduler.set_next_run_time(a, clock->now());
    scheduler.set_next_run_time(b, clock->now());
    runs.set_open(false);
    scheduler.run_due_jobs();
    runs.wait_for(2);  // both are inside their run at once
    runs.set_open(true);
    scheduler.wait_until_idle();
}

TEST(Scheduler, ShutdownBeforeStartReturnsAtOnce) {
    Scheduler scheduler;
    scheduler.shutdown();
    scheduler.start();
}

}  // namespace
}  // namespace merrowfen::base
