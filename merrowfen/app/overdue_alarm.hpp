// overdue_alarm.hpp — the alarm for a repository whose backups have not succeeded for
// too long: reported once (at ERROR, by failure mail when enabled, in the status file)
// until a run succeeds again. A run still going, hung or slow, counts toward the limit,
// so the alarm has a thread of its own that sleeps until the next limit runs out.
// Time is the running time of the machine (steady clock): a clock set by hand neither
// raises nor hides the alarm, and time the machine slept does not count.
// Threads: watch() before start(); run_ended() from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/config.hpp"

namespace merrowfen::app {

using SteadyTime = std::chrono::steady_clock::time_point;

// MERROWFEN_OVERDUE_MINUTES as a number above 0; a value that is none is logged at ERROR
// (the default limits then hold) and gives nothing.
std::optional<double> overdue_minutes_setting(const std::optional<std::string>& text);

// The limit of a record that passed the validity test: MERROWFEN_OVERDUE_MINUTES when
// set, else three intervals plus an hour.
double overdue_limit_minutes(const Json& repo, std::optional<double> setting);

// A change of a repository's alarm, for whoever tells the world.
struct OverdueChange {
    const Json* repo;
    bool overdue;          // true: raised; false: a run succeeded again
    double since_minutes;  // since the last success (or the start)
    double limit_minutes;
};

class OverdueAlarm {
  public:
    using Report = std::function<void(const OverdueChange&)>;
    explicit OverdueAlarm(Report report);
    ~OverdueAlarm();  // ends the thread
    OverdueAlarm(const OverdueAlarm&) = delete;
    OverdueAlarm& operator=(const OverdueAlarm&) = delete;

    // The repository's clock starts at `now`: the program knows no run from before it.
    void watch(const Json& repo, double limit_minutes, SteadyTime now);
    // A run of the repository ended; a success clears its alarm (reported) and starts its
    // clock again.
    void run_ended(const Json& repo, bool succeeded, SteadyTime now);

    // One look at the clock: reports every repository whose limit ran out by `now` and
    // that was not reported yet; returns when to look next (max() when never).
    SteadyTime check(SteadyTime now);
    // Looks at the clock on a thread of its own until destroyed.
    void start();

  private:
    struct Watched {
        const Json* repo;
        std::chrono::steady_clock::duration limit;
        double limit_minutes;
        SteadyTime since;
        bool reported = false;
    };
    std::vector<OverdueChange> take_due(SteadyTime now, SteadyTime& next);

    Report report_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::vector<Watched> watched_;
    bool changed_ = false;  // a success moved a deadline since the thread last looked
    std::jthread thread_;
};

// The program's report of a change: ERROR (raised) or INFO (cleared) on "app", the
// failure mail when the installation asks for it.
void report_overdue_change(const OverdueChange& change) noexcept;

}  // namespace merrowfen::app
