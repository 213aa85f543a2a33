#include "app/overdue_alarm.hpp"

#include <fmt/format.h>

#include <charconv>

#include "app/report_mail.hpp"
#include "base/log.hpp"

namespace merrowfen::app {

namespace {

using Minutes = std::chrono::duration<double, std::ratio<60>>;

constexpr double OVERDUE_INTERVALS = 3;
constexpr double OVERDUE_EXTRA_MINUTES = 60;
constexpr double MAX_LIMIT_MINUTES = 100.0 * 365 * 24 * 60;

std::string minutes_text(double minutes) {
    return minutes < 10 ? fmt::format("{:.1f}", minutes) : fmt::format("{:.0f}", minutes);
}

}  // namespace

std::optional<double> overdue_minutes_setting(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    double minutes = 0;
    const char* end = text->data() + text->size();
    const auto [at, error] = std::from_chars(text->data(), end, minutes);
    if (error == std::errc() && at == end && minutes > 0 && minutes < 1e9) return minutes;
    base::log::APP.error(
        "MERROWFEN_OVERDUE_MINUTES ist keine Zahl von Minuten über 0; es gilt "
        "die Grenze von drei Intervallen plus einer Stunde.");
    return std::nullopt;
}

double overdue_limit_minutes(const Json& repo, std::optional<double> setting) {
    if (setting) return *setting;
    return OVERDUE_INTERVALS * backup_interval_minutes(repo) + OVERDUE_EXTRA_MINUTES;
}

OverdueAlarm::OverdueAlarm(Report report) : report_(std::move(report)) {}

OverdueAlarm::~OverdueAlarm() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

void OverdueAlarm::watch(const Json& repo, double limit_minutes, SteadyTime now) {
    // Beyond a century the clock's arithmetic would overflow; such a limit never runs out.
    if (!(limit_minutes < MAX_LIMIT_MINUTES)) return;
    std::lock_guard lock(mutex_);
    watched_.push_back({.repo = &repo,
                        .limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            Minutes(limit_minutes)),
                        .limit_minutes = limit_minutes,
                        .since = now});
}

void OverdueAlarm::run_ended(const Json& repo, bool succeeded, SteadyTime now) {
    if (!succeeded) return;
    std::optional<OverdueChange> cleared;
    {
        std::lock_guard lock(mutex_);
        for (auto& w : watched_) {
            if (w.repo != &repo) continue;
            if (w.reported)
                cleared =
                    OverdueChange{w.repo, false, Minutes(now - w.since).count(), w.limit_minutes};
            w.since = now;
            w.reported = false;
        }
        changed_ = true;
    }
    wake_.notify_all();
    if (cleared) report_(*cleared);
}

std::vector<OverdueChange> OverdueAlarm::take_due(SteadyTime now, SteadyTime& next) {
    std::vector<OverdueChange> due;
    next = SteadyTime::max();
    for (auto& w : watched_) {
        if (w.reported) continue;
        const SteadyTime deadline = w.since + w.limit;
        if (deadline <= now) {
            w.reported = true;
            due.push_back({w.repo, true, Minutes(now - w.since).count(), w.limit_minutes});
        } else if (deadline < next) {
            next = deadline;
        }
    }
    return due;
}

SteadyTime OverdueAlarm::check(SteadyTime now) {
    SteadyTime next;
    std::vector<OverdueChange> due;
    {
        std::lock_guard lock(mutex_);
        due = take_due(now, next);
    }
    // Outside the lock: a report may send a mail, and runs ending meanwhile must not wait.
    for (const auto& change : due) report_(change);
    return next;
}

void OverdueAlarm::start() {
    thread_ = std::jthread([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
            const SteadyTime next = check(std::chrono::steady_clock::now());
            std::unique_lock lock(mutex_);
            // Woken early by a success (a new deadline) or the end; check() looks again.
            const auto changed = [this] { return std::exchange(changed_, false); };
            if (next == SteadyTime::max()) {
                wake_.wait(lock, stop, changed);
            } else {
                wake_.wait_until(lock, stop, next, changed);
            }
        }
    });
}

void report_overdue_change(const OverdueChange& change) noexcept {
    try {
        const std::string name = plain_text(require(*change.repo, "REPO_NAME"));
        if (!change.overdue) {
            base::log::APP.info("Backup von " + name + " wieder erfolgreich (nach " +
                                minutes_text(change.since_minutes) +
                                " Minuten); die Überfällig-Meldung ist aufgehoben.");
            return;
        }
        const std::string what = "seit " + minutes_text(change.since_minutes) +
                                 " Minuten kein erfolgreicher Lauf (Grenze " +
                                 minutes_text(change.limit_minutes) + " Minuten)";
        base::log::APP.error("Backup von " + name + " überfällig: " + what);
        send_failure_mail(*change.repo,
                          {"Backup überfällig: " + what, std::nullopt, {}, "Backup überfällig"});
    } catch (const std::exception& e) {
        base::log::APP.failure("Überfällig-Meldung nicht möglich", e);
    }
}

}  // namespace merrowfen::app
