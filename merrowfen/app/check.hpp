// check.hpp — a repository's scheduled integrity check (CHECK_INTERVAL, optionally
// CHECK_READ_DATA_SUBSET): `restic check` with the record's environment on a job of its
// own, its result logged, mailed when it fails and written to the status file, and the
// time of the last check kept in a file of the installation, so a weekly check still
// runs on a machine that is restarted every day. On the check's worker thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/settings/settings.hpp"
#include "app/status_file.hpp"

namespace merrowfen::app {

// Beside the configuration and the log, so it belongs to the installation and outlives
// a self-update.
inline const std::filesystem::path CHECK_TIMES_FILE = "../merrowfen-checks.json";

// Nothing when the record's check keys (absent or null: no check) are ones restic can
// run; otherwise a German message naming the key. CHECK_INTERVAL is minutes above 0;
// CHECK_READ_DATA_SUBSET is restic's "N%" (above 0, at most 100) or "n/t" (1 <= n <= t).
std::optional<std::string> check_problem(const Json& repo);

// True when the record asks for checks: CHECK_INTERVAL present and not null.
bool has_check(const Json& repo);
double check_interval_minutes(const Json& repo);

// `check` of the record's repository, with --read-data-subset when asked for.
std::vector<std::string> check_command(Os os, const Json& repo);

using SystemTime = std::chrono::system_clock::time_point;

// The end of each repository's last check (by REPO_NAME), read from and written to a
// small JSON file, replaced atomically. Any thread.
class CheckTimes {
  public:
    // Reads the file; one that is missing or unreadable counts as no check yet (the
    // second is logged at ERROR).
    explicit CheckTimes(std::filesystem::path file);
    std::optional<SystemTime> last(const std::string& repository) const;
    // Notes the time and writes the file; a failure to write is logged at ERROR.
    void record(const std::string& repository, SystemTime when) noexcept;

  private:
    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::map<std::string, double> seconds_;  // since the epoch
};

// When the record's first check is due: one interval after the last one, or `now` when
// none is known (said at INFO) or that time has passed.
SystemTime first_check_time(const Json& repo, const CheckTimes& times, SystemTime now);

// The scheduler's job: restic's unlock (stale locks only, as before a backup), one check,
// its result logged (INFO or ERROR with restic's last lines), the failure mail "Prüfung
// fehlgeschlagen: NAME", the status file and the check time. A stop of the program ends it
// without a result; a tool that cannot be started is a failed check.
void check_job(const Json& repo, CheckTimes& times, StatusFile* status_file);

}  // namespace merrowfen::app
