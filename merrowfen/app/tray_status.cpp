/*
 * Turns each repository's backup state into the tray icon's colour and title, and keeps those
 * states while the program runs. tray_view ranks every repository by standing, takes the worst one
 * for the colour, counts each standing for the summary and adds a detail for every repository that
 * is not fine; cut_title then trims a title by UTF-16 units. TrayStatus holds the states under one
 * mutex. Every change, like each refresh of its thread, builds a new view and passes it to the
 * Show callback while that mutex is held, so views arrive in order and the callback has to return
 * quickly.
 */
#include "app/tray_status.hpp"

#include <algorithm>
#include <array>

namespace merrowfen::app {

namespace {

// Worst first, as the colour is chosen.
enum class Standing { Failed, Incomplete, Overdue, Running, Fine };

// Gives one standing per repository even when several conditions hold. A failed run that is also
// overdue and running again counts as Failed, so the colour and the counts follow the worst
// condition, while detail_text still names each one.
Standing standing(const RepositoryTrayState& repo) {
    if (repo.last == LastResult::Failed) return Standing::Failed;
    if (repo.last == LastResult::Incomplete) return Standing::Incomplete;
    if (repo.overdue) return Standing::Overdue;
    if (repo.running) return Standing::Running;
    return Standing::Fine;
}

// Incomplete and Overdue share orange. Fine falls through to green, the same colour an empty list
// of repositories gets.
Rgb colour_of(Standing s) {
    switch (s) {
        case Standing::Failed:
            return TRAY_RED;
        case Standing::Incomplete:
        case Standing::Overdue:
            return TRAY_ORANGE;
        case Standing::Running:
            return TRAY_BLUE;
        case Standing::Fine:
            break;
    }
    return TRAY_GREEN;
}

// Only Running changes its word with the number: 1 gives "läuft", 2 gives "laufen".
std::string count_text(std::size_t n, Standing s) {
    const std::string number = std::to_string(n);
    switch (s) {
        case Standing::Failed:
            return number + " fehlgeschlagen";
        case Standing::Incomplete:
            return number + " unvollständig";
        case Standing::Overdue:
            return number + " überfällig";
        case Standing::Running:
            return number + (n == 1 ? " läuft" : " laufen");
        case Standing::Fine:
            break;
    }
    return number + " in Ordnung";
}

// "Server: fehlgeschlagen vor 5 Min., läuft"
std::string detail_text(const RepositoryTrayState& repo, WallTime now) {
    // Unlike standing, this lists every condition that holds, in the same worst-first order,
    // joined by commas after the name and its colon.
    std::vector<std::string> parts;
    if (repo.last == LastResult::Failed)
        parts.push_back("fehlgeschlagen " + age_text(repo.last_ended, now));
    if (repo.last == LastResult::Incomplete)
        parts.push_back("unvollständig " + age_text(repo.last_ended, now));
    // A repository that never succeeded has no meaningful last_success, so it gets a fixed text
    // instead of an age.
    if (repo.overdue)
        parts.push_back(repo.succeeded_once
                            ? "überfällig, zuletzt erfolgreich " + age_text(repo.last_success, now)
                            : std::string("überfällig, noch nie erfolgreich"));
    if (repo.running) parts.push_back("läuft");
    std::string text = repo.name + ":";
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? " " : ", ") + parts[i];
    return text;
}

// UTF-16 units of the UTF-8 sequence that starts with `lead`.
std::size_t utf16_units(unsigned char lead) {
    // Only a four-byte sequence, a code point above U+FFFF, takes a surrogate pair of two units.
    return lead >= 0xF0 ? 2 : 1;
}

// The bytes after a lead are stepped over whole, so the walk lands on lead bytes. A stray
// continuation byte advances by one and counts as one unit.
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

}  // namespace

LastResult last_result(const RunOutcome& run) {
    // succeeded() is asked first, so status 3 means Incomplete only for a run that did not
    // succeed.
    constexpr base::ExitStatus INCOMPLETE_SNAPSHOT = 3;
    if (succeeded(run)) return LastResult::Succeeded;
    if (run.exit_status == INCOMPLETE_SNAPSHOT) return LastResult::Incomplete;
    return LastResult::Failed;
}

std::string age_text(WallTime then, WallTime now) {
    using namespace std::chrono;
    // A time at or after now gives 0 minutes. The divisions truncate: 90 minutes give "vor 1
    // Std.", 47 hours stay in hours, and 3000 minutes (50 hours) give "vor 2 Tagen".
    const auto minutes = then < now ? duration_cast<std::chrono::minutes>(now - then).count() : 0;
    if (minutes < 1) return "vor weniger als 1 Min.";
    if (minutes < 60) return "vor " + std::to_string(minutes) + " Min.";
    const auto hours = minutes / 60;
    if (hours < 48) return "vor " + std::to_string(hours) + " Std.";
    return "vor " + std::to_string(hours / 24) + " Tagen";
}

TrayView tray_view(const std::vector<RepositoryTrayState>& repositories, WallTime now) {
    // counts is indexed by Standing's value, which needs Fine to be the last enumerator. Because
    // the order runs worst first, std::min over the enum yields the worst standing seen.
    constexpr std::size_t KINDS = static_cast<std::size_t>(Standing::Fine) + 1;
    std::array<std::size_t, KINDS> counts{};
    Standing worst = Standing::Fine;
    std::vector<std::string> details;
    bool any_ran = false;
    for (const auto& repo : repositories) {
        const Standing s = standing(repo);
        ++counts[static_cast<std::size_t>(s)];
        worst = std::min(worst, s);
        // any_ran tells "alle erfolgreich" from "noch kein Lauf" when every repository is fine.
        any_ran = any_ran || repo.last != LastResult::None;
        if (s != Standing::Fine) details.push_back(detail_text(repo, now));
    }
    TrayView view;
    view.colour = colour_of(worst);
    std::string summary;
    // Fine is left out of the summary, and the counts come worst first. Example: one failed and
    // two running repositories give "Sicherung: 1 fehlgeschlagen, 2 laufen", then " — " and the
    // three details joined by "; ", with the colour red.
    for (std::size_t kind = 0; kind + 1 < KINDS; ++kind)
        if (counts[kind] > 0)
            summary += (summary.empty() ? "" : ", ") +
                       count_text(counts[kind], static_cast<Standing>(kind));
    if (summary.empty()) summary = any_ran ? "alle erfolgreich" : "noch kein Lauf";
    view.title = "Sicherung: " + summary;
    for (std::size_t i = 0; i < details.size(); ++i)
        view.title += (i == 0 ? " — " : "; ") + details[i];
    return view;
}

// First counts the whole title's units, and only a title longer than max_units is cut. The cut
// keeps whole characters while one unit stays free for the ellipsis. Example: ten ASCII letters
// with max_units 5 keep four letters plus "…", five units in all; a surrogate pair that would
// leave no room for "…" is dropped whole.
std::string cut_title(const std::string& title, std::size_t max_units) {
    const std::string ellipsis = "…";  // one UTF-16 unit
    std::size_t units = 0;
    for (std::size_t at = 0; at < title.size();) {
        const auto lead = static_cast<unsigned char>(title[at]);
        units += utf16_units(lead);
        at += sequence_length(lead);
    }
    if (units <= max_units) return title;
    if (max_units == 0) return {};
    std::size_t kept_units = 0;
    std::size_t at = 0;
    while (at < title.size()) {
        const auto lead = static_cast<unsigned char>(title[at]);
        if (kept_units + utf16_units(lead) + 1 > max_units) break;
        kept_units += utf16_units(lead);
        at += sequence_length(lead);
    }
    // The min matters for a title whose last sequence is short, where at steps past the end.
    return title.substr(0, std::min(at, title.size())) + ellipsis;
}

// Joins the refresh thread before the members it uses are destroyed.
TrayStatus::~TrayStatus() {
    stop();
}

void TrayStatus::add(const std::string& repository) {
    std::lock_guard lock(mutex_);
    // A name that is already present is ignored, so repeated adds keep one entry and its state.
    if (!find(repository)) repositories_.push_back({.name = repository});
}

void TrayStatus::show_on(Show show) {
    std::lock_guard lock(mutex_);
    // The target is replaced under the mutex, and views are only passed under that mutex, so no
    // view reaches the old target after this returns.
    show_ = std::move(show);
}

// A second call, or a call before start(), returns at once because the thread is no longer
// joinable. The stop request ends the refresh loop's wait.
void TrayStatus::stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    wake_.notify_all();
    thread_.join();
}

RepositoryTrayState* TrayStatus::find(const std::string& repository) {
    for (auto& repo : repositories_)
        if (repo.name == repository) return &repo;
    return nullptr;
}

// Callers hold mutex_, so the callback runs under it and must not call any member of TrayStatus
// that locks.
void TrayStatus::show_locked() {
    if (show_) show_(tray_view(repositories_, std::chrono::system_clock::now()));
}

void TrayStatus::run_started(const std::string& repository) {
    std::lock_guard lock(mutex_);
    // An unknown repository changes nothing, yet a view is still shown; run_ended and set_overdue
    // do the same.
    if (auto* repo = find(repository)) repo->running = true;
    show_locked();
}

void TrayStatus::run_ended(const std::string& repository, const RunOutcome& run) {
    std::lock_guard lock(mutex_);
    if (auto* repo = find(repository)) {
        repo->running = false;
        repo->last = last_result(run);
        // The end time is taken when the outcome is reported, and ages count from that moment.
        repo->last_ended = std::chrono::system_clock::now();
        if (repo->last == LastResult::Succeeded) {
            repo->last_success = repo->last_ended;
            repo->succeeded_once = true;
        }
    }
    show_locked();
}

void TrayStatus::run_gone(const std::string& repository) {
    std::lock_guard lock(mutex_);
    auto* repo = find(repository);
    // Unlike the other updates, this shows nothing when nothing changed.
    if (!repo || !repo->running) return;
    repo->running = false;
    show_locked();
}

void TrayStatus::set_overdue(const std::string& repository, bool overdue) {
    std::lock_guard lock(mutex_);
    if (auto* repo = find(repository)) repo->overdue = overdue;
    show_locked();
}

void TrayStatus::start() {
    {
        std::lock_guard lock(mutex_);
        // Shows a view at once, so the tray does not wait a whole refresh period for its first
        // one.
        show_locked();
    }
    // "vor 5 Min." must not stand still while nothing else changes.
    thread_ = std::jthread([this](const std::stop_token& stop) {
        // The thread holds mutex_ except while it waits. The predicate never turns true, so each
        // wait ends only after TRAY_REFRESH or on a stop request; a spurious wake just goes back
        // to waiting.
        std::unique_lock lock(mutex_);
        while (!stop.stop_requested()) {
            wake_.wait_for(lock, stop, TRAY_REFRESH, [] { return false; });
            // Once stop is requested, no further view is shown while stop() joins.
            if (!stop.stop_requested()) show_locked();
        }
    });
}

}  // namespace merrowfen::app
