// update_check.hpp — the program's self-update: the update cache and trusted root, a
// check against the TUF update server, the changes of a new release, its download
// with a percentage line and its installation by the platform's routine. Checks run
// on the main thread at start and on scheduler workers later, never two at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "app/update/cache_report.hpp"
#include "app/update/install.hpp"
#include "tuf/releases.hpp"

namespace merrowfen::app {

inline constexpr double UPDATE_CHECK_INTERVAL_MINUTES = 45;

// The update-check job's interval: MERROWFEN_UPDATE_INTERVAL_MINUTES when it is a number
// of minutes above 0 and at most a week, else 45 (and `problem` says why, when it is set).
double update_check_interval_minutes(const std::optional<std::string>& setting,
                                     std::string* problem);

// Creates the directories, copies the trusted root once, and runs update(). Throws
// ConfigError naming MERROWFEN_UPDATE_HOST when no update host is set. A trusted root
// that cannot be used is reported at ERROR once, with the fix, and at DEBUG later.
// `stop` ends the check early (base::Stopping from the fetch) and forbids installing.
// With `cache_report`, a cache file that its disk refused ends the check as that says
// (reported once per file) instead of failing it.
void search_for_update(std::stop_token stop = {}, UpdateCacheReport* cache_report = nullptr);

// The update-check job: search_for_update(), except that a missing update host, which
// the start-up check has already reported, is noted at DEBUG only.
void scheduled_update_check(std::stop_token stop = {}, UpdateCacheReport* cache_report = nullptr);

// One check and, if there is a newer release, its download and installation; on Linux
// and Windows the installation ends the process. Throws what the client reports.
void update(const std::optional<std::string>& pre = std::nullopt, bool skip_confirmation = true,
            std::stop_token stop = {});

// The text the progress display writes: a carriage return, the percentage with one
// digit after the point and "%", and a line end once 100 is reached. Nothing for an
// expected size of 0.
std::string progress_text(std::uint64_t bytes_downloaded, std::uint64_t bytes_expected);
void progress_hook(std::uint64_t bytes_downloaded, std::uint64_t bytes_expected);

// The install routine of the running platform, or nothing (macOS). It refuses with
// base::Stopping once `stop` is triggered.
std::optional<InstallRoutine> install(std::stop_token stop = {});

// What update() hands every install routine beside the two directories: nothing purged,
// nothing excluded from a purge, the log file's name "install.log", and the release's
// version as "version" when it is given (the Windows service sets it in its uninstall entry).
InstallRequest install_request(const std::filesystem::path& src_dir,
                               const std::filesystem::path& dst_dir,
                               const std::string& version = {});

// `routine` as the update client calls it: with install_request's values bound in.
tuf::InstallRoutine with_install_values(InstallRoutine routine, std::string version = {});

// Requests the program's stop so that no hand-over to an installer can begin after it;
// one already under way ends the process first.
void request_stop(std::stop_source& stop);
std::mutex& handover_mutex();

// Update checks share the cache and the installation directory, so a check that
// comes due while another runs waits for it instead of running beside it.
std::mutex& update_check_mutex();

}  // namespace merrowfen::app
