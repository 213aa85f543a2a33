#include "base/scheduler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <future>
#include <sstream>
#include <system_error>

#include "base/error.hpp"
#include "base/log.hpp"
#include "helpers/log_capture.hpp"

namespace merrowfen::base {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// How long a test waits for something that should happen at once before it fails,
// so a fault shows as a failed assertion instead of a hang until CTest gives up.
constexpr auto DEADLINE = 60s;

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
    // The machine sleeps: the wall clock moves, and so does the time asleep.
    void suspend(TimePoint::duration by) {
        std::lock_guard lock(mutex_);
        now_ += by;
        asleep_ += by;
    }
    TimePoint::duration time_asleep() const override {
        std::lock_guard lock(mutex_);
        return asleep_;
    }
    int sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

  private:
    mutable std::mutex mutex_;
    TimePoint now_ = TimePoint{} + 1000h;
    TimePoint::duration asleep_{};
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
    [[nodiscard]] bool wait_for(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, DEADLINE, [&] { return count_ >= n; });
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

// Starts threads like the real thing, except that it fails while `failures` is above 0,
// as pthread_create does under a thread limit.
struct FlakyThreads {
    std::shared_ptr<std::atomic<int>> failures = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
    ThreadStarter starter() const {
        return [failures = failures, started = started](std::function<void()> body) {
            if (failures->fetch_sub(1) > 0)
                throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
            ++*started;
            return std::thread(std::move(body));
        };
    }
};

struct SchedulerTest : ::testing::Test {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    FlakyThreads threads;
    Scheduler scheduler{clock, threads.starter()};
    Runs runs;

    void idle() { ASSERT_TRUE(scheduler.wait_until_idle(DEADLINE)) << "a run never ended"; }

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
    idle();
    EXPECT_EQ(runs.count(), 0);

    clock->advance(1s);
    scheduler.run_due_jobs();
    idle();
    EXPECT_EQ(runs.count(), 1);
    EXPECT_EQ(info(id).next_run, start + 60s);
}

TEST_F(SchedulerTest, NextRunTimeCanBeSetToNow) {
    const JobId id = add(45);
    scheduler.set_next_run_time(id, clock->now());
    EXPECT_EQ(scheduler.run_due_jobs(), clock->now() + 45min);
    ASSERT_TRUE(runs.wait_for(1));
    EXPECT_THROW(scheduler.set_next_run_time(id + 100, clock->now()), Error);
}

TEST_F(SchedulerTest, JobStillRunningIsSkippedForThatTime) {
    test::LogCapture log_text;
    const auto start = clock->now();
    const JobId id = add(1, "Backup A");
    scheduler.set_next_run_time(id, start);
    runs.set_open(false);
    scheduler.run_due_jobs();
    ASSERT_TRUE(runs.wait_for(1));

    clock->advance(1min);
    scheduler.run_due_jobs();
    EXPECT_EQ(info(id).runs_started, 1u);
    EXPECT_EQ(info(id).next_run, start + 2min);
    EXPECT_THAT(log_text.text(), HasSubstr("INFO:scheduler:Job Backup A läuft noch"));

    runs.set_open(true);
    idle();
    clock->advance(1min);
    scheduler.run_due_jobs();
    ASSERT_TRUE(runs.wait_for(2));
    EXPECT_EQ(info(id).runs_started, 2u);
}

TEST_F(SchedulerTest, MissedTimesCoalesceIntoOneRunThenKeepTheInterval) {
    // As after a suspend: the wall clock jumped ten and a half intervals.
    const auto start = clock->now();
    const JobId id = add(1);
    clock->advance(10min + 30s);
    scheduler.run_due_jobs();
    idle();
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
        idle();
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
    // Ends the loop however the test leaves, so a failed assertion cannot hang it.
    struct StopLoop {
        Scheduler& scheduler;
        std::thread& loop;
        ~StopLoop() {
            scheduler.shutdown();
            loop.join();
        }
    } stop_loop{scheduler, loop};
    ASSERT_TRUE(runs.wait_for(1));
    // The first run is over before its next time comes; else that time is skipped.
    idle();

    // The loop sleeps until woken; moving the clock past the due time runs the job again.
    clock->advance(5min);
    scheduler.notify();
    ASSERT_TRUE(runs.wait_for(2));
    EXPECT_EQ(runs.count(), 2);
}

TEST_F(SchedulerTest, RunsOfDifferentJobsGoOnAtTheSameTime) {
    const JobId a = add(1, "a");
    const JobId b = add(1, "b");
    scheduler.set_next_run_time(a, clock->now());
    scheduler.set_next_run_time(b, clock->now());
    runs.set_open(false);
    scheduler.run_due_jobs();
    const bool both_inside = runs.wait_for(2);  // both are inside their run at once
    runs.set_open(true);
    EXPECT_TRUE(both_inside) << "runs: " << runs.count();
    idle();
    EXPECT_EQ(info(a).runs_started, 1u);
    EXPECT_EQ(info(b).runs_started, 1u);
}

TEST_F(SchedulerTest, ClockSetBackDelaysNoRunBeyondItsIntervalAndAJumpForwardRunsOnce) {
    const JobId id = add(60);
    scheduler.set_next_run_time(id, clock->now());
    scheduler.run_due_jobs();
    idle();
    ASSERT_EQ(runs.count(), 1);

    // An RTC or NTP correction sets the clock back a day.
    clock->advance(-24h);
    EXPECT_EQ(scheduler.run_due_jobs(), clock->now() + 60min);
    EXPECT_EQ(info(id).next_run, clock->now() + 60min);
    idle();
    EXPECT_EQ(runs.count(), 1);
    clock->advance(60min);
    scheduler.run_due_jobs();
    idle();
    EXPECT_EQ(runs.count(), 2);

    // Forward by a day: what became due runs once, then the interval holds.
    const auto before_jump = info(id).next_run;
    clock->advance(24h);
    EXPECT_EQ(scheduler.run_due_jobs(), before_jump + 24h);
    idle();
    EXPECT_EQ(runs.count(), 3);
}

// A wake after eight hours: what came due meanwhile (a backup every hour, an update
// check every four) waits the resume delay, then each job runs once. The same jump of
// the wall clock set by hand runs them at once; a delay of 0 too.
TEST_F(SchedulerTest, RunsDueDuringASuspendWaitTheResumeDelayThenRunOnceEach) {
    const struct {
        const char* name;
        bool asleep;
        std::chrono::seconds delay;
        std::chrono::seconds waited;
    } cases[] = {
        {"suspend, default delay", true, DEFAULT_RESUME_DELAY, 120s},
        {"suspend, 30 s", true, 30s, 30s},
        {"suspend, no delay", true, 0s, 0s},
        {"clock set by hand", false, DEFAULT_RESUME_DELAY, 0s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log_text;
        auto case_clock = std::make_shared<ManualClock>();
        Runs case_runs;
        Scheduler case_scheduler{case_clock};
        if (c.delay != DEFAULT_RESUME_DELAY) case_scheduler.set_resume_delay(c.delay);
        const JobId backup = case_scheduler.add_job({"Backup", 60, [&] { case_runs.run(); }});
        const JobId update = case_scheduler.add_job({"Update", 240, [&] { case_runs.run(); }});
        EXPECT_EQ(case_scheduler.run_due_jobs(), case_clock->now() + 60min);

        if (c.asleep)
            case_clock->suspend(8h);
        else
            case_clock->advance(8h);
        const auto woke = case_clock->now();
        if (c.waited.count() > 0) {
            EXPECT_EQ(case_scheduler.run_due_jobs(), woke + c.waited);
            case_clock->advance(c.waited - 1s);
            case_scheduler.run_due_jobs();
            ASSERT_TRUE(case_scheduler.wait_until_idle(DEADLINE));
            EXPECT_EQ(case_runs.count(), 0);
            case_clock->advance(1s);
        }
        case_scheduler.run_due_jobs();
        ASSERT_TRUE(case_runs.wait_for(2));
        ASSERT_TRUE(case_scheduler.wait_until_idle(DEADLINE));
        // Passes after the delay start nothing more: one run per job for one wake.
        case_scheduler.run_due_jobs();
        case_clock->advance(30s);
        case_scheduler.run_due_jobs();
        ASSERT_TRUE(case_scheduler.wait_until_idle(DEADLINE));
        EXPECT_EQ(case_runs.count(), 2);
        for (const auto& job : case_scheduler.jobs()) EXPECT_EQ(job.runs_started, 1u) << job.name;
        const std::string told =
            "INFO:scheduler:Rechner war 480 Min. im Ruhezustand; 2 fällige "
            "Läufe warten " +
            std::to_string(c.waited.count()) + " s auf das Netz.";
        if (c.waited.count() > 0) {
            EXPECT_THAT(log_text.text(), HasSubstr(told));
        } else {
            EXPECT_THAT(log_text.text(), ::testing::Not(HasSubstr("Ruhezustand")));
        }
        const auto start = woke - 8h;
        for (const auto& job : case_scheduler.jobs()) {
            if (job.id == backup) {
                EXPECT_EQ(job.next_run, start + 9h);
            }
            if (job.id == update) {
                EXPECT_EQ(job.next_run, start + 12h);
            }
        }
    }
}

// A job held back by what it waits for (mains power) keeps its time without a thread,
// says so once, is asked again each minute and starts as soon as it may.
TEST_F(SchedulerTest, AJobThatWaitsForSomethingStartsWhenItMayAndSaysSoOnce) {
    test::LogCapture log_text;
    std::atomic<bool> on_battery = true;
    int asked = 0;
    const JobId id = scheduler.add_job({.name = "Backup Laptop",
                                        .interval_minutes = 60,
                                        .run = [this] { runs.run(); },
                                        .waits_for = [&]() -> std::string {
                                            ++asked;
                                            return on_battery ? "Netzstrom" : "";
                                        }});
    const auto due = clock->now() + 60min;
    clock->advance(60min);
    for (int minute = 0; minute < 3; ++minute) {
        EXPECT_EQ(scheduler.run_due_jobs(), clock->now() + HOLD_RECHECK);
        clock->advance(1min);
    }
    idle();
    EXPECT_EQ(runs.count(), 0);
    EXPECT_EQ(threads.started->load(), 0);
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(info(id).next_run, due);
    on_battery = false;
    scheduler.run_due_jobs();
    ASSERT_TRUE(runs.wait_for(1));
    idle();
    EXPECT_EQ(info(id).next_run, due + 60min);
    const std::string told =
        "INFO:scheduler:Job Backup Laptop ist fällig und wartet auf Netzstrom.";
    const auto text = log_text.text();
    EXPECT_THAT(text, HasSubstr(told));
    EXPECT_EQ(text.find(told), text.rfind(told)) << text;
}

TEST_F(SchedulerTest, ThreadThatCannotBeMadeIsAFailedRunRetriedAtItsNextTime) {
    test::LogCapture log_text;
    const auto start = clock->now();
    const JobId id = add(1, "Backup A");
    scheduler.set_next_run_time(id, start);
    *threads.failures = 1;
    EXPECT_EQ(scheduler.run_due_jobs(), start + 1min);
    EXPECT_FALSE(info(id).running);
    idle();  // nothing is left to wait for
    EXPECT_EQ(runs.count(), 0);
    EXPECT_THAT(log_text.text(), HasSubstr("ERROR:scheduler:Job Backup A fehlgeschlagen\n"));
    EXPECT_THAT(log_text.text(), HasSubstr("Resource temporarily unavailable"));

    clock->advance(1min);
    scheduler.run_due_jobs();
    ASSERT_TRUE(runs.wait_for(1));
    idle();
    EXPECT_EQ(info(id).runs_started, 2u);
}

TEST_F(SchedulerTest, ThreadThatCannotBeMadeDoesNotHoldUpShutdown) {
    const JobId id = add(5);
    scheduler.set_next_run_time(id, clock->now());
    *threads.failures = 1;
    auto loop = std::async(std::launch::async, [this] { scheduler.start(); });
    // The loop tried the run and went to sleep; it must end when asked.
    while (clock->sleeps() == 0 && loop.wait_for(0s) != std::future_status::ready)
        std::this_thread::yield();
    scheduler.shutdown();
    ASSERT_EQ(loop.wait_for(DEADLINE), std::future_status::ready) << "start() did not return";
    EXPECT_NO_THROW(loop.get());
    EXPECT_EQ(runs.count(), 0);
}

TEST(Scheduler, ShutdownBeforeStartReturnsAtOnce) {
    auto scheduler = std::make_shared<Scheduler>();
    scheduler->shutdown();
    std::promise<void> returned;
    auto done = returned.get_future();
    std::thread loop([scheduler, &returned] {
        scheduler->start();
        returned.set_value();
    });
    if (done.wait_for(DEADLINE) != std::future_status::ready) {
        loop.detach();  // it holds its own reference; the process ends with the failure
        FAIL() << "start() after shutdown() did not return";
    }
    loop.join();
}

}  // namespace
}  // namespace merrowfen::base

namespace merrowfen::base {
namespace {

// A group with a limit: at most that many of its runs at a time, the others waiting (no
// thread) and started, longest-due first, as places free; jobs outside it are not held.
TEST_F(SchedulerTest, AGroupRunsAtMostItsLimitAndTheRestWaitTheirTurn) {
    std::mutex mutex;
    int running = 0;
    int most = 0;
    std::vector<std::string> started;
    auto body = [&](std::string name) {
        return [&, name] {
            {
                std::lock_guard lock(mutex);
                started.push_back(name);
                most = std::max(most, ++running);
            }
            runs.run();
            std::lock_guard lock(mutex);
            --running;
        };
    };
    scheduler.limit_group("backup", 2);
    std::vector<JobId> ids;
    for (const char* name : {"a", "b", "c", "d", "e"})
        ids.push_back(scheduler.add_job({name, 60, body(name), "BACKUP_INTERVAL", "backup"}));
    const JobId free = scheduler.add_job({"free", 60, body("free"), "interval"});
    const auto now = clock->now();
    // e has been due longest, then d; the rest at the same time, in their order.
    scheduler.set_next_run_time(ids[4], now - 2min);
    scheduler.set_next_run_time(ids[3], now - 1min);
    for (int i = 0; i < 3; ++i) scheduler.set_next_run_time(ids[i], now);
    scheduler.set_next_run_time(free, now);

    runs.set_open(false);
    scheduler.run_due_jobs();
    ASSERT_TRUE(runs.wait_for(3));  // two of the group and the free job
    EXPECT_EQ(threads.started->load(), 3) << "a job waiting for its group holds no thread";
    // The longest-due go first; the others wait and keep their time.
    EXPECT_TRUE(info(ids[4]).running);
    EXPECT_TRUE(info(ids[3]).running);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(info(ids[i]).running) << i;
        EXPECT_TRUE(info(ids[i]).next_run <= now) << i;
    }

    std::thread loop([&] { scheduler.start(); });
    runs.set_open(true);
    ASSERT_TRUE(runs.wait_for(6));
    idle();
    scheduler.shutdown();
    loop.join();
    EXPECT_EQ(most, 3);  // two of the group and the free job, never more
    EXPECT_THAT(started, ::testing::UnorderedElementsAre("a", "b", "c", "d", "e", "free"));
    for (const JobId id : ids) EXPECT_EQ(info(id).runs_started, 1u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(info(ids[i]).next_run, now + 60min) << i;
}

}  // namespace
}  // namespace merrowfen::base
