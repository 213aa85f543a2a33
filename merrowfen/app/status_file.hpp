// status_file.hpp — the state of every repository's last run as a file in the text
// format of Prometheus (node_exporter's textfile collector reads it), written anew after
// every run and replaced atomically, so a reader never sees half a file. Only with
// MERROWFEN_STATUS_FILE; one object per program, any thread.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "app/config.hpp"
#include "base/process.hpp"

namespace merrowfen::app {

// How one run ended, as the status file shows it.
struct RunOutcome {
    double started = 0;  // seconds since the epoch
    double ended = 0;
    std::optional<base::ExitStatus> exit_status;  // none when restic never ran to its end
    std::optional<Json> summary;                  // restic's summary message, when one came
};

// How the last integrity check ended.
struct CheckOutcome {
    double ended = 0;  // seconds since the epoch
    bool success = false;
};

struct RepositoryStatus {
    RunOutcome last_run;
    std::optional<double> last_success;  // end of the last run with a summary and status 0
    std::optional<bool> overdue{};       // known once the overdue alarm was raised
    bool has_run = true;                 // false while only the alarm or a check is known
    std::optional<CheckOutcome> last_check{};
};

// A run succeeded: it brought a summary and restic ended with status 0.
bool succeeded(const RunOutcome& run);

// The file's text for these repositories (by REPO_NAME) and this program version.
std::string prometheus_text(const std::map<std::string, RepositoryStatus>& repositories,
                            const std::string& version);

class StatusFile {
  public:
    StatusFile(std::filesystem::path path, std::string version);

    // Notes the run and writes the file; a file that cannot be written is logged at
    // ERROR (once until it can be written again, meanwhile at DEBUG) and the backups go on.
    void record(const std::string& repository, const RunOutcome& run) noexcept;
    // Notes that the repository's overdue alarm was raised or cleared and writes the file.
    void set_overdue(const std::string& repository, bool overdue) noexcept;

    // Notes the end of an integrity check and writes the file.
    void record_check(const std::string& repository, const CheckOutcome& check) noexcept;

  private:
    void write_locked() noexcept;

    std::filesystem::path path_;
    std::string version_;
    std::mutex mutex_;
    bool failing_ = false;  // the last write failed; guarded by mutex_
    std::map<std::string, RepositoryStatus> repositories_;
};

}  // namespace merrowfen::app
