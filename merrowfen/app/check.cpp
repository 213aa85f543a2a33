/*
 * Validates a repository record's check settings and builds the restic check command line from
 * them. It keeps, per repository, when its last check ended, in a JSON file that CheckTimes guards
 * with a mutex. first_check_time uses that record to place the first check after a start.
 * check_job runs an unlock and then the check, echoing each non-empty output line with its secrets
 * blanked. It records the end time and the result for every run that was not stopped, then logs
 * and mails a failure together with the last lines of output.
 */
#include "app/check.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <fstream>
#include <sstream>

#include "app/report_mail.hpp"
#include "app/restic_command.hpp"
#include "app/run_time_limit.hpp"
#include "base/console.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace merrowfen::app {

namespace log = base::log;

namespace {

// The number of output lines kept and shown in the log and the failure mail. It is also passed on
// to OutputProcess.
constexpr std::size_t LAST_LINES_KEPT = 20;
// A hundred years in minutes: 52,560,000.
constexpr double MAX_INTERVAL_MINUTES = 100.0 * 365 * 24 * 60;

// The whole text must be a number. For example, "12.5" gives 12.5, while "", "12x" and "12 " give
// nothing.
std::optional<double> number_of(std::string_view text) {
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || at != end) return std::nullopt;
    return value;
}

// std::from_chars takes no leading '+', so "+1" gives nothing. "-1" parses, and callers reject it
// by range.
std::optional<long long> whole_number_of(std::string_view text) {
    long long value = 0;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || at != end) return std::nullopt;
    return value;
}

// Accepts "P%" with 0 < P ≤ 100, or "n/t" with 1 ≤ n ≤ t. "5%" and "1/10" pass; "0%", "101%",
// "0/5" and "11/10" fail.
bool is_data_subset(std::string_view text) {
    if (text.ends_with('%')) {
        // Digits and a point only: no exponent, sign or "inf" that restic would read otherwise.
        const auto digits = text.substr(0, text.size() - 1);
        if (digits.find_first_not_of("0123456789.") != std::string_view::npos) return false;
        const auto percent = number_of(digits);
        return percent && *percent > 0 && *percent <= 100;
    }
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return false;
    const auto n = whole_number_of(text.substr(0, slash));
    const auto t = whole_number_of(text.substr(slash + 1));
    return n && t && *n >= 1 && *n <= *t;
}

}  // namespace

// Returns the first problem found as a German message, checking CHECK_INTERVAL before the subset.
// Null counts as absent. An interval must be above 0 and at most MAX_INTERVAL_MINUTES.
std::optional<std::string> check_problem(const Json& repo) {
    const auto interval = repo.find("CHECK_INTERVAL");
    const bool checks = interval != repo.end() && !interval->is_null();
    if (checks && (!interval->is_number() || !(interval->get<double>() > 0) ||
                   !(interval->get<double>() <= MAX_INTERVAL_MINUTES)))
        return "CHECK_INTERVAL ist keine Zahl von Minuten über 0";
    const auto subset = repo.find("CHECK_READ_DATA_SUBSET");
    if (subset == repo.end() || subset->is_null()) return std::nullopt;
    if (!subset->is_string() || !is_data_subset(subset->get<std::string>()))
        return "CHECK_READ_DATA_SUBSET ist kein Anteil wie \"5%\" oder \"1/10\"";
    // The subset's format is checked first. So "5%" without an interval reports the missing
    // interval, while "x" reports the format.
    if (!checks) return "CHECK_READ_DATA_SUBSET ohne CHECK_INTERVAL";
    return std::nullopt;
}

// Uses the same presence rule as check_problem: a null counts as no check.
bool has_check(const Json& repo) {
    const auto it = repo.find("CHECK_INTERVAL");
    return it != repo.end() && !it->is_null();
}

// Checks only the type; the range is check_problem's concern.
double check_interval_minutes(const Json& repo) {
    const Json& interval = require(repo, "CHECK_INTERVAL");
    if (!interval.is_number()) throw base::ConfigError("CHECK_INTERVAL is not a number");
    return interval.get<double>();
}

// Validates the whole record first, so a malformed subset never reaches the command line.
// check_problem has already confirmed the subset is a string.
std::vector<std::string> check_command(Os os, const Json& repo) {
    if (const auto problem = check_problem(repo)) throw base::ConfigError(*problem);
    const auto tool = tool_paths(os);
    if (!tool) throw base::Error("no backup tool on this platform");
    std::vector<std::string> argv = {tool->backup, "check"};
    const auto repository = repository_options(repo);
    argv.insert(argv.end(), repository.begin(), repository.end());
    if (const auto it = repo.find("CHECK_READ_DATA_SUBSET"); it != repo.end() && !it->is_null())
        argv.push_back("--read-data-subset=" + it->get<std::string>());
    return argv;
}

// A missing file means no check is known yet. An unreadable or non-object file is logged and
// likewise leaves every repository without a time. Values that are not numbers are skipped.
CheckTimes::CheckTimes(std::filesystem::path file) : file_(std::move(file)) {
    std::error_code error;
    if (!std::filesystem::exists(file_, error)) return;
    std::ifstream in(file_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const Json doc = Json::parse(text.str(), nullptr, false);
    if (!in || doc.is_discarded() || !doc.is_object()) {
        log::APP.error("Zeitpunkte der letzten Prüfungen (" + base::utf8_of(file_) +
                       ") nicht lesbar; jede Prüfung gilt als noch nicht gelaufen.");
        return;
    }
    for (const auto& [name, seconds] : doc.items())
        if (seconds.is_number()) seconds_[name] = seconds.get<double>();
}

// Shares the mutex with record. The stored value is seconds since the epoch, turned back into a
// SystemTime.
std::optional<SystemTime> CheckTimes::last(const std::string& repository) const {
    std::lock_guard lock(mutex_);
    const auto it = seconds_.find(repository);
    if (it == seconds_.end()) return std::nullopt;
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
        std::chrono::duration<double>(it->second)));
}

// Rewrites the whole file from the map under the lock. Any failure is logged, not thrown. The map
// keeps the new time even when the write fails.
void CheckTimes::record(const std::string& repository, SystemTime when) noexcept {
    try {
        std::lock_guard lock(mutex_);
        seconds_[repository] = std::chrono::duration<double>(when.time_since_epoch()).count();
        Json doc = Json::object();
        for (const auto& [name, seconds] : seconds_) doc[name] = seconds;
        base::write_file_atomically(file_, doc.dump(2) + "\n");
    } catch (const std::exception& e) {
        log::APP.failure("Zeitpunkt der Prüfung von " + repository + " nicht gespeichert", e);
    }
}

// Places the first check after a start. With no time recorded, it runs now; otherwise it runs at
// last + interval, kept within [now, now + interval]. For example, with an interval of 60 minutes
// and a last check at 10:00: at now = 10:30 it gives 11:00, at now = 12:00 it gives 12:00, and
// with a last check at 15:00 and now = 10:30 it gives 11:30.
SystemTime first_check_time(const Json& repo, const CheckTimes& times, SystemTime now) {
    const std::string name = plain_text(require(repo, "REPO_NAME"));
    const auto last = times.last(name);
    if (!last) {
        log::APP.info("Keine frühere Prüfung von " + name + " bekannt; sie läuft jetzt.");
        return now;
    }
    const auto interval = std::chrono::duration_cast<SystemTime::duration>(
        std::chrono::duration<double, std::ratio<60>>(check_interval_minutes(repo)));
    // A last check in the future (a clock set back since) waits no longer than an interval.
    return std::clamp(*last + interval, now, now + interval);
}

void check_job(const Json& repo, CheckTimes& times, StatusFile* status_file) {
    const std::string name = plain_text(require(repo, "REPO_NAME"));
    base::console::print_line("Prüfung: " + name);
    const auto env = tool_environment(repo);
    const auto secrets = secrets_of(env);
    const std::vector<std::string> hidden{INSTALLATION_VARIABLES.begin(),
                                          INSTALLATION_VARIABLES.end()};
    // Stays empty when restic could not be started.
    std::optional<base::ExitStatus> status;
    std::vector<std::string> last_lines;
    std::string failure;
    bool timed_out = false;
    bool unlock_cut = false;  // RUN_TIMEOUT cut the unlock short, the check never ran
    try {
        // As before a backup: a lock a killed restic left behind would fail the check.
        const base::ExitStatus unlock_status = base::run_with_inherited_streams(
            with_run_time_limit({unlock_command(settings().OS, repo), env, hidden}, repo),
            &unlock_cut);
        // A stop during the unlock ends the job here, before anything is recorded.
        if (base::stopping()) throw base::Stopping("Prüfung von " + name + " beendet");
        if (unlock_cut) {
            // The repository did not answer: the check would hang there as well.
            status = unlock_status;
            timed_out = true;
        } else {
            base::OutputProcess child(with_run_time_limit({check_command(settings().OS, repo), env,
                                                           hidden, error_line_bytes_kept(secrets)},
                                                          repo),
                                      LAST_LINES_KEPT);
            std::deque<std::string> last;
            while (auto raw = child.next_line()) {
                // Secrets are blanked before a line is printed or kept. Lines that are blank after
                // trimming are dropped.
                const std::string line = blank_secrets(*raw, secrets, MAX_ERROR_LINE_BYTES);
                if (base::trim(line).empty()) continue;
                base::console::print_line("Prüfung: " + line);
                last.push_back(line);
                // The deque holds only the newest LAST_LINES_KEPT lines of standard output.
                if (last.size() > LAST_LINES_KEPT) last.pop_front();
            }
            status = child.wait();
            // restic names what it found on its output, and why it ended on its error output.
            last_lines.assign(last.begin(), last.end());
            // The error output's tail follows the output lines, so last_lines can hold more than
            // LAST_LINES_KEPT.
            for (auto& line : redacted(child.stderr_tail(), env)) last_lines.push_back(line);
            if (base::stopping()) throw base::Stopping("Prüfung von " + name + " beendet");
            timed_out = child.time_limit_reached();
        }
        // An empty failure text means success; everything below branches on it.
        if (timed_out)
            failure = (unlock_cut ? "Unlock vor der Prüfung " : "Prüfung ") +
                      run_time_limit_text(repo) + ", Returncode " + std::to_string(*status);
        else if (*status != 0)
            failure = "Prüfung fehlgeschlagen, Returncode " + std::to_string(*status);
    } catch (const base::ProcessError& e) {
        // A start failure during a stop is treated as the stop, so it is neither recorded nor
        // mailed.
        if (base::stopping()) throw base::Stopping("Prüfung von " + name + " nicht gestartet");
        failure = std::string("Prüfung konnte nicht gestartet werden: ") + e.what();
    }
    const auto ended = std::chrono::system_clock::now();
    // Recorded after a failure as well, so a failed check also waits a full interval before the
    // next one.
    times.record(name, ended);
    if (status_file)
        status_file->record_check(
            name,
            {std::chrono::duration<double>(ended.time_since_epoch()).count(), failure.empty()});
    if (failure.empty()) {
        log::ROOT.info("Prüfung von " + name + " beendet: keine Fehler");
        return;
    }
    // Picks the headline. A cut unlock reuses the failure text. A timeout names the limit. A
    // status here means a non-zero exit. With no status, the tool never started.
    std::string text =
        unlock_cut  ? "Prüfung von " + name + ": " + failure
        : timed_out ? "Prüfung von " + name + " " + run_time_limit_text(repo) + ", Returncode " +
                          std::to_string(*status)
        : status ? "Prüfung von " + name + " fehlgeschlagen, Returncode " + std::to_string(*status)
                 : "Prüfung von " + name + " fehlgeschlagen: " + failure;
    // The last lines only: restic's check may name thousands of damaged blobs.
    const std::size_t from =
        last_lines.size() > LAST_LINES_KEPT ? last_lines.size() - LAST_LINES_KEPT : 0;
    // Keeps the newest LAST_LINES_KEPT of the combined lines, favouring the error output. For
    // example, 20 output lines and 5 error lines give from = 5.
    std::vector<std::string> tail(last_lines.begin() + static_cast<std::ptrdiff_t>(from),
                                  last_lines.end());
    for (const auto& line : tail) text += "\n  " + line;
    log::APP.error(text);
    send_failure_mail(repo, {failure, status, tail, "Prüfung fehlgeschlagen"});
}

}  // namespace merrowfen::app
