#include "base/scheduler.hpp"

#include <algorithm>
#include <cmath>

#include "base/error.hpp"
#include "base/log.hpp"

namespace merrowfen::base {

struct Scheduler::Job {
    JobId id = 0;
    std::string name;
    TimePoint::duration interval{};
    std::function<void()> run;
    TimePoint next_run{};
    bool running = false;
    std::uint64_t runs_started = 0;
    std::string group;
    std::function<std::string()> waits_for;
    TimePoint hold_until{};  // after a wake: no start before this
    bool told_held = false;  // the wait for what `waits_for` named was logged
    std::thread worker;      // the latest run; joined before the next one starts
};

namespace {

// Longest interval taken: a century of minutes still fits the clock's range with room.
constexpr double MAX_INTERVAL_MINUTES = 100.0 * 365 * 24 * 60;
// More time asleep than this since the last look is a suspend; less is the jitter of
// reading two clocks one after the other.
constexpr auto NOTICED_SLEEP = std::chrono::seconds(1);

TimePoint::duration to_interval(const JobSpec& spec) {
    const double minutes = spec.interval_minutes;
    if (!std::isfinite(minutes) || minutes <= 0)
        throw ConfigError(spec.interval_source + " must be greater than 0 (job " + spec.name + ")");
    if (minutes > MAX_INTERVAL_MINUTES)
        throw ConfigError(spec.interval_source + " is too large (job " + spec.name + ")");
    const auto interval = std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::duration<double, std::ratio<60>>(minutes));
    if (interval.count() <= 0)
        throw ConfigError(spec.interval_source + " is too small (job " + spec.name + ")");
    return interval;
}

// Boundary: one job run. A failure ends the run only; the job stays registered. A run
// cut short by the program's own stop is no failure and is noted at INFO.
void run_guarded(const std::string& name, const std::function<void()>& run) noexcept {
    try {
        run();
    } catch (const Stopping& e) {
        log::SCHEDULER.info("Job " + name +
                            " durch das Beenden des Programms abgebrochen: " + e.what());
    } catch (const std::exception& e) {
        log::SCHEDULER.failure("Job " + name + " fehlgeschlagen", e);
    } catch (...) {
        log::SCHEDULER.error("Job " + name + " fehlgeschlagen: unbekannter Fehler");
    }
}

}  // namespace

Scheduler::Scheduler(std::shared_ptr<Clock> clock, ThreadStarter start_thread)
    : clock_(std::move(clock)),
      start_thread_(std::move(start_thread)),
      asleep_seen_(clock_->time_asleep()) {}

Scheduler::~Scheduler() {
    wait_until_idle();
    for (auto& job : jobs_)
        if (job.worker.joinable()) job.worker.join();
}

JobId Scheduler::add_job(JobSpec spec) {
    const auto interval = to_interval(spec);
    std::lock_guard lock(mutex_);
    Job& job = jobs_.emplace_back();
    job.id = next_id_++;
    job.name = std::move(spec.name);
    job.interval = interval;
    job.run = std::move(spec.run);
    job.group = std::move(spec.group);
    job.waits_for = std::move(spec.waits_for);
    job.next_run = clock_->now() + interval;
    changed_ = true;
    wake_.notify_all();
    return job.id;
}

void Scheduler::limit_group(const std::string& group, std::size_t max_runs) {
    std::lock_guard lock(mutex_);
    groups_[group].max_runs = std::max<std::size_t>(max_runs, 1);
    changed_ = true;
    wake_.notify_all();
}

void Scheduler::set_resume_delay(std::chrono::seconds delay) {
    std::lock_guard lock(mutex_);
    resume_delay_ = std::max(delay, std::chrono::seconds(0));
}

std::vector<JobInfo> Scheduler::jobs() const {
    std::lock_guard lock(mutex_);
    std::vector<JobInfo> out;
    for (const auto& job : jobs_)
        out.push_back(
            {job.id, job.name, job.interval, job.next_run, job.running, job.runs_started});
    return out;
}

void Scheduler::set_next_run_time(JobId id, TimePoint when) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(jobs_.begin(), jobs_.end(), [id](const Job& j) { return j.id == id; });
    if (it == jobs_.end()) throw Error("no job with id " + std::to_string(id));
    it->next_run = when;
    changed_ = true;
    wake_.notify_all();
}

void Scheduler::start_run(Job& job) {
    Group* group = job.group.empty() ? nullptr : &groups_[job.group];
    job.running = true;
    ++job.runs_started;
    ++running_;
    if (group) ++group->running;
    try {
        job.worker = start_thread_([this, &job, group] {
            run_guarded(job.name, job.run);
            std::lock_guard lock(mutex_);
            job.running = false;
            --running_;
            idle_.notify_all();
            if (group) {
                // A place in the group is free: a job waiting for it starts now.
                --group->running;
                changed_ = true;
                wake_.notify_all();
            }
        });
    } catch (const std::exception& e) {
        // No thread (a thread limit, no memory): this run failed before it began. The job
        // keeps its next time, and nothing waits at shutdown for a run that never started.
        job.running = false;
        --running_;
        if (group) --group->running;
        log::SCHEDULER.failure("Job " + job.name + " fehlgeschlagen", e);
    }
}

bool Scheduler::group_full(const Job& job) {
    if (job.group.empty()) return false;
    const auto it = groups_.find(job.group);
    return it != groups_.end() && it->second.max_runs > 0 &&
           it->second.running >= it->second.max_runs;
}

// A wake: what came due while the machine slept waits the resume delay, from now.
void Scheduler::hold_after_wake(TimePoint now) {
    const auto asleep = clock_->time_asleep();
    const auto slept = asleep - asleep_seen_;
    asleep_seen_ = asleep;
    if (slept < NOTICED_SLEEP || resume_delay_.count() == 0) return;
    std::size_t held = 0;
    for (auto& job : jobs_) {
        if (job.next_run > now) continue;
        job.hold_until = now + resume_delay_;
        ++held;
    }
    if (held == 0) return;
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(slept).count();
    log::SCHEDULER.info("Rechner war " + std::to_string(minutes) + " Min. im Ruhezustand; " +
                        std::to_string(held) + " fällige Läufe warten " +
                        std::to_string(resume_delay_.count()) + " s auf das Netz.");
}

TimePoint Scheduler::run_due_jobs() {
    std::vector<std::thread> finished;
    TimePoint next = TimePoint::max();
    {
        std::lock_guard lock(mutex_);
        const TimePoint now = clock_->now();
        hold_after_wake(now);
        // The longest-due first, so jobs waiting for a place in their group take turns.
        std::vector<Job*> by_due;
        for (auto& job : jobs_) by_due.push_back(&job);
        std::stable_sort(by_due.begin(), by_due.end(),
                         [](const Job* a, const Job* b) { return a->next_run < b->next_run; });
        for (Job* job : by_due) {
            // A clock set back (an RTC or NTP correction) must not push a run further
            // away than one interval from now.
            if (job->next_run > now + job->interval) job->next_run = now + job->interval;
            if (job->next_run <= now && !stop_) {
                if (now < job->hold_until) {
                    next = std::min(next, job->hold_until);
                    continue;
                }
                if (job->running) {
                    log::SCHEDULER.info("Job " + job->name +
                                        " läuft noch; dieser Lauf wird übersprungen.");
                } else if (group_full(*job)) {
                    // It keeps its time and starts when a run of its group ends.
                    continue;
                } else if (const std::string reason = job->waits_for ? job->waits_for() : "";
                           !reason.empty()) {
                    // It keeps its time too, and is asked again in a while.
                    if (!job->told_held)
                        log::SCHEDULER.info("Job " + job->name + " ist fällig und wartet auf " +
                                            reason + ".");
                    job->told_held = true;
                    next = std::min(next, now + HOLD_RECHECK);
                    continue;
                } else {
                    job->told_held = false;
                    if (job->worker.joinable()) finished.push_back(std::move(job->worker));
                    start_run(*job);
                }
                // All times missed up to now coalesce into this one run.
                const auto missed = (now - job->next_run) / job->interval;
                job->next_run += job->interval * (missed + 1);
            }
            next = std::min(next, job->next_run);
        }
    }
    // Those runs have ended; joining outside the lock lets their last step take it.
    for (auto& thread : finished) thread.join();
    return next;
}

void Scheduler::start() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        changed_ = false;
        lock.unlock();
        const TimePoint next = run_due_jobs();
        lock.lock();
        if (stop_ || changed_) continue;
        clock_->sleep_until(lock, wake_, next);
    }
    lock.unlock();
    wait_until_idle();
    for (auto& job : jobs_)
        if (job.worker.joinable()) job.worker.join();
}

void Scheduler::shutdown() {
    std::lock_guard lock(mutex_);
    stop_ = true;
    wake_.notify_all();
}

void Scheduler::notify() {
    std::lock_guard lock(mutex_);
    changed_ = true;
    wake_.notify_all();
}

void Scheduler::wait_until_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
}

bool Scheduler::wait_until_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] { return running_ == 0; });
}

}  // namespace merrowfen::base
