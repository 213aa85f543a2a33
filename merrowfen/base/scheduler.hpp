// scheduler.hpp — a blocking job scheduler: interval jobs in (fractional) minutes,
// each run on a worker thread of its own. A job still running when it comes due is
// skipped for that time; missed times are coalesced into one run; a job never waits
// more than its interval from now, even after the clock was set back; a failed run (also
// one whose thread could not be made) is logged on "scheduler" and the job stays. Jobs of
// a group with a limit run at most that many at a time: one that comes due while the
// group is full waits, without a thread, and starts as soon as a run of the group ends,
// the longest-waiting first. A job whose `waits_for` names something when it comes due
// waits the same way, logged once at INFO, and is asked again once a minute. After the
// machine slept (the clock's time_asleep() grew), the runs that came due meanwhile wait
// the resume delay first, so the network is back when they start; each still runs once.
// Threads: start() runs in the calling thread until shutdown(), which any thread may
// call; add_job/jobs/set_next_run_time/set_resume_delay are safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"

namespace merrowfen::base {

using JobId = std::uint64_t;

struct JobSpec {
    std::string name;
    double interval_minutes = 0;
    std::function<void()> run;
    // The setting the interval came from, named when the interval is refused.
    std::string interval_source = "interval";
    // The group whose limit of runs at the same time the job shares; none: no limit.
    std::string group = {};
    // Asked when the job is due and could start: what the run must wait for (for the
    // log, "Netzstrom"), or empty when it may start now. Called with the scheduler's lock
    // held, so it must be quick and call nothing of the scheduler.
    std::function<std::string()> waits_for = {};
};

// How long runs that came due while the machine slept wait after it wakes, unless
// set_resume_delay says otherwise.
inline constexpr auto DEFAULT_RESUME_DELAY = std::chrono::seconds(120);
// How often a job that `waits_for` holds back is asked again.
inline constexpr auto HOLD_RECHECK = std::chrono::minutes(1);

struct JobInfo {
    JobId id = 0;
    std::string name;
    TimePoint::duration interval{};
    TimePoint next_run{};
    bool running = false;
    std::uint64_t runs_started = 0;
};

// Makes the thread a run executes on; throws (std::system_error) when it cannot.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

inline std::thread start_std_thread(std::function<void()> body) {
    return std::thread(std::move(body));
}

class Scheduler {
  public:
    explicit Scheduler(std::shared_ptr<Clock> clock = std::make_shared<SystemClock>(),
                       ThreadStarter start_thread = start_std_thread);
    ~Scheduler();  // waits for runs still going
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // The first run is one interval from now. Throws ConfigError for an interval that is
    // not above zero or too large, naming spec.interval_source.
    JobId add_job(JobSpec spec);
    // At most `max_runs` (at least 1) runs of the group's jobs at a time.
    void limit_group(const std::string& group, std::size_t max_runs);
    // The wait after a wake; zero: the runs start at once.
    void set_resume_delay(std::chrono::seconds delay);
    std::vector<JobInfo> jobs() const;
    void set_next_run_time(JobId id, TimePoint when);

    // Runs due jobs until shutdown(); then waits for the runs still going and returns.
    void start();
    void shutdown();
    // Wakes the loop to look at the clock again (used by tests that move the clock).
    void notify();

    // One pass of the loop: starts every due job, returns the next due time (or
    // TimePoint::max() with no jobs). start() is built on it; tests drive it directly.
    TimePoint run_due_jobs();
    // Blocks until no run is going (tests); the second form gives up after `timeout`
    // and says whether the scheduler became idle.
    void wait_until_idle();
    bool wait_until_idle(std::chrono::milliseconds timeout);

  private:
    struct Job;
    void start_run(Job& job);
    bool group_full(const Job& job);
    void hold_after_wake(TimePoint now);

    std::shared_ptr<Clock> clock_;
    ThreadStarter start_thread_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::list<Job> jobs_;
    JobId next_id_ = 1;
    bool stop_ = false;
    bool changed_ = false;  // set by every change; keeps the loop from missing one
    std::size_t running_ = 0;
    struct Group {
        std::size_t max_runs = 0;  // 0: no limit
        std::size_t running = 0;
    };
    std::map<std::string, Group> groups_;
    std::chrono::seconds resume_delay_ = DEFAULT_RESUME_DELAY;
    TimePoint::duration asleep_seen_{};  // the clock's time_asleep() at the last look
};

}  // namespace merrowfen::base
