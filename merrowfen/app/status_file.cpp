/*
 * Keeps each repository's last run, overdue state and last integrity check in a map guarded by one
 * mutex. Every note (record, set_overdue, record_check) updates the map and then, still under the
 * lock, rewrites the whole file from prometheus_text, so the file always reflects the full map.
 * prometheus_text writes an info sample, then each metric's HELP and TYPE lines and one sample per
 * repository that has a value. The METRICS entries always appear; the overdue and check metrics
 * appear only once some repository has a value. Write failures are logged, never thrown, so the
 * backups go on.
 */
#include "app/status_file.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace merrowfen::app {

namespace fs = std::filesystem;
namespace log = base::log;

namespace {

// A label value may hold any text; the format escapes three characters.
std::string label_value(const std::string& text) {
    // Example: a"b becomes a\"b. All other bytes, including non-ASCII ones, pass through
    // unchanged.
    std::string out;
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string number(double value) {
    // Always three decimals, e.g. 12.34567 becomes "12.346".
    return fmt::format("{:.3f}", value);
}

// A whole number of restic's summary, when it has one under `key`.
std::optional<std::string> summary_count(const RepositoryStatus& status, const char* key) {
    // A repository known only through an alarm or a check has has_run false and contributes no
    // counts.
    if (!status.has_run || !status.last_run.summary) return std::nullopt;
    const auto& summary = *status.last_run.summary;
    const auto it = summary.find(key);
    // A missing key or a non-integer value leaves the sample out. dump() writes an integer as
    // plain decimal text, e.g. 42 becomes "42".
    if (it == summary.end() || !it->is_number_integer()) return std::nullopt;
    return it->dump();
}

// `value` returns nullopt to leave that repository out of this metric.
struct Metric {
    const char* name;
    const char* help;
    std::optional<std::string> (*value)(const RepositoryStatus&);
};

const Metric METRICS[] = {
    {"merrowfen_last_run_timestamp_seconds", "When the repository's last backup run ended.",
     [](const RepositoryStatus& s) -> std::optional<std::string> {
         if (!s.has_run) return std::nullopt;
         return number(s.last_run.ended);
     }},
    {"merrowfen_last_success_timestamp_seconds",
     "When the repository's last successful run (a summary and exit status 0) ended.",
     [](const RepositoryStatus& s) -> std::optional<std::string> {
         if (!s.last_success) return std::nullopt;
         return number(*s.last_success);
     }},
    {"merrowfen_last_run_success", "1 when the last run brought a summary and exit status 0.",
     [](const RepositoryStatus& s) -> std::optional<std::string> {
         if (!s.has_run) return std::nullopt;
         return succeeded(s.last_run) ? "1" : "0";
     }},
    {"merrowfen_last_run_exit_status",
     "restic's exit status in the last run (minus the signal's number when a signal ended it); "
     "absent when restic could not be run.",
     [](const RepositoryStatus& s) -> std::optional<std::string> {
         if (!s.has_run || !s.last_run.exit_status) return std::nullopt;
         return std::to_string(*s.last_run.exit_status);
     }},
    {"merrowfen_last_run_duration_seconds", "How long the last run took.",
     [](const RepositoryStatus& s) -> std::optional<std::string> {
         if (!s.has_run) return std::nullopt;
         // Example: started 100.0 and ended 160.25 give "60.250".
         return number(s.last_run.ended - s.last_run.started);
     }},
    {"merrowfen_last_run_files_added", "New files in the last run's summary (files_new).",
     [](const RepositoryStatus& s) { return summary_count(s, "files_new"); }},
    {"merrowfen_last_run_bytes_added",
     "Bytes added to the repository in the last run's summary (data_added).",
     [](const RepositoryStatus& s) { return summary_count(s, "data_added"); }},
};

// Written only once an overdue alarm was raised, so a file without one reads as it
// always did.
const Metric OVERDUE_METRIC = {
    "merrowfen_backup_overdue",
    "1 while the repository has had no successful run for longer than its limit.",
    [](const RepositoryStatus& s) -> std::optional<std::string> {
        if (!s.overdue) return std::nullopt;
        // Once known, a cleared alarm is still written, as "0".
        return *s.overdue ? "1" : "0";
    }};

// Written only for repositories with a finished integrity check.
const Metric CHECK_METRICS[] = {
    {"merrowfen_last_check_timestamp_seconds",
     "When the repository's last integrity check (restic check) ended.",
     [](const RepositoryStatus& s) -> std::optional<std::string> {
         if (!s.last_check) return std::nullopt;
         return number(s.last_check->ended);
     }},
    {"merrowfen_last_check_success", "1 when the last integrity check found no error.",
     [](const RepositoryStatus& s) -> std::optional<std::string> {
         if (!s.last_check) return std::nullopt;
         return s.last_check->success ? "1" : "0";
     }},
};

// `always`: the HELP and TYPE lines even when no repository has a value.
void append_metric(std::string& text, const Metric& metric,
                   const std::map<std::string, RepositoryStatus>& repositories, bool always) {
    std::string lines;
    // std::map iterates by repository name, so the file's order stays the same between writes.
    for (const auto& [name, status] : repositories) {
        if (const auto value = metric.value(status))
            lines += std::string(metric.name) + "{repository=\"" + label_value(name) + "\"} " +
                     *value + "\n";
    }
    // An optional metric with no samples is left out entirely, HELP and TYPE lines included.
    if (lines.empty() && !always) return;
    text += std::string("# HELP ") + metric.name + " " + metric.help + "\n";
    text += std::string("# TYPE ") + metric.name + " gauge\n";
    text += lines;
}

}  // namespace

bool succeeded(const RunOutcome& run) {
    return run.summary.has_value() && run.exit_status == 0;
}

std::string prometheus_text(const std::map<std::string, RepositoryStatus>& repositories,
                            const std::string& version) {
    std::string text =
        "# HELP merrowfen_info The running Merrowfen program.\n"
        "# TYPE merrowfen_info gauge\n"
        "merrowfen_info{version=\"" +
        label_value(version) + "\"} 1\n";
    for (const auto& metric : METRICS) append_metric(text, metric, repositories, true);
    append_metric(text, OVERDUE_METRIC, repositories, false);
    for (const auto& metric : CHECK_METRICS) append_metric(text, metric, repositories, false);
    return text;
}

StatusFile::StatusFile(fs::path path, std::string version)
    : path_(std::move(path)), version_(std::move(version)) {}

void StatusFile::record(const std::string& repository, const RunOutcome& run) noexcept {
    std::lock_guard lock(mutex_);
    auto& status = repositories_[repository];
    status.last_run = run;
    status.has_run = true;
    // A failed run leaves the previous last_success in place, so the success timestamp keeps its
    // age.
    if (succeeded(run)) status.last_success = run.ended;
    write_locked();
}

void StatusFile::set_overdue(const std::string& repository, bool overdue) noexcept {
    std::lock_guard lock(mutex_);
    const auto [entry, added] = repositories_.try_emplace(repository);
    // The default has_run is true. A repository first seen through an alarm must clear it, or the
    // run metrics would show its empty RunOutcome as real zeros.
    if (added) entry->second.has_run = false;
    entry->second.overdue = overdue;
    write_locked();
}

void StatusFile::record_check(const std::string& repository, const CheckOutcome& check) noexcept {
    std::lock_guard lock(mutex_);
    const auto [entry, added] = repositories_.try_emplace(repository);
    // Same reason as in set_overdue: a check alone does not mean a run happened.
    if (added) entry->second.has_run = false;
    entry->second.last_check = check;
    write_locked();
}

// Callers already hold mutex_, which also guards failing_.
void StatusFile::write_locked() noexcept {
    try {
        // Readable by all, as the collector runs as a user of its own and the file holds
        // no secret. The directory is often the collector's: the temporary name is one
        // nobody could have prepared, and the modes go to the open file, not a name.
        base::write_file_atomically(path_, prometheus_text(repositories_, version_),
                                    fs::perms(0644));
        // The first success after a failure is logged, so the earlier error has a visible end.
        if (failing_) log::APP.info("Statusdatei " + base::utf8_of(path_) + " wieder geschrieben.");
        failing_ = false;
    } catch (const std::exception& e) {
        // Once until it can be written again (a full disk, a folder turned read-only):
        // a failure per run would bury every other record.
        if (!failing_) {
            failing_ = true;
            log::APP.failure("Statusdatei " + base::utf8_of(path_) + " nicht geschrieben", e);
        } else {
            log::APP.debug("Statusdatei " + base::utf8_of(path_) +
                           " nicht geschrieben: " + e.what());
        }
    }
}

}  // namespace merrowfen::app
