#include "app/update/update_check.hpp"

#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "app/config.hpp"
#include "app/settings/settings.hpp"
#include "app/update/install.hpp"
#include "app/update/release_check.hpp"
#include "app/update/rollback_batch.hpp"
#include "app/update/start_marker.hpp"
#include "base/console.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "tuf/storage.hpp"
#include "tuf/updater.hpp"

namespace merrowfen::app {

namespace fs = std::filesystem;
namespace log = base::log;
using base::console::print_line;

namespace {

void print_changes(const nlohmann::json& custom) {
    if (!custom.is_object() || custom.empty()) return;
    print_line("changes in this update:");
    const auto changes = custom.find("changes");
    if (changes == custom.end() || !changes->is_array()) return;
    for (const auto& change : *changes) print_line("\t- " + plain_text(change));
}

}  // namespace

double update_check_interval_minutes(const std::optional<std::string>& setting,
                                     std::string* problem) {
    constexpr double WEEK = 7 * 24 * 60;
    if (!setting) return UPDATE_CHECK_INTERVAL_MINUTES;
    double value = 0;
    const char* end = setting->data() + setting->size();
    const auto [at, error] = std::from_chars(setting->data(), end, value);
    if (error == std::errc() && at == end && value > 0 && value <= WEEK) return value;
    if (problem)
        *problem =
            "MERROWFEN_UPDATE_INTERVAL_MINUTES ist keine Zahl von Minuten über 0 bis 10080; es "
            "gelten 45.";
    return UPDATE_CHECK_INTERVAL_MINUTES;
}

std::mutex& update_check_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::string progress_text(std::uint64_t bytes_downloaded, std::uint64_t bytes_expected) {
    if (bytes_expected == 0) return {};
    // Divided first, then multiplied: 23 of 80 bytes shows 28.7, not 28.8.
    const double percent =
        static_cast<double>(bytes_downloaded) / static_cast<double>(bytes_expected) * 100.0;
    std::string text = fmt::format("\r{:.1f}%", percent);
    if (percent >= 100.0) text += '\n';
    return text;
}

void progress_hook(std::uint64_t bytes_downloaded, std::uint64_t bytes_expected) {
    base::console::print_raw(progress_text(bytes_downloaded, bytes_expected));
}

std::mutex& handover_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<InstallRoutine> install(std::stop_token stop) {
    const auto& s = settings();
    // The routine ends the process while it holds the hand-over lock, and a stop takes
    // that lock to be requested: so either the stop comes first and nothing is
    // installed, or the hand-over does and the stop waits for the end of the process.
    auto guarded = [stop](auto routine) {
        return InstallRoutine([stop, routine](const InstallRequest& r) {
            std::lock_guard lock(handover_mutex());
            if (stop.stop_requested())
                throw base::Stopping("update not installed: the program stops");
            // The copy (cp, robocopy) follows links in the installation: checked here, as
            // the plain Linux script copies exactly as it always did.
            check_release_stays_inside(r.src_dir, r.dst_dir);
            // This program came up, whatever check hands over now: the hand-over that
            // started it must not take it for one that did not and put the old one back.
            mark_started();
            routine(r);
        });
    };
    if (s.ON_LINUX && s.INSTALLATION.service_unit) {
        return guarded([unit = *s.INSTALLATION.service_unit](const InstallRequest& r) {
            linux_service_install(
                r, {.unit = unit,
                    .started_file = base::utf8_of(started_file()),
                    .rollback_dir = base::utf8_of(settings().UPDATE_CACHE_DIR / ROLLBACK_DIR_NAME),
                    .start_seconds = update_start_seconds()});
        });
    }
    if (s.ON_LINUX) return guarded([](const InstallRequest& r) { linux_install(r); });
    if (s.ON_WINDOWS) {
        return guarded([](const InstallRequest& r) {
            WindowsInstallOptions options;
            if (const auto it = r.kwargs.find("log_file_name"); it != r.kwargs.end())
                options.log_file_name = it->second;
            // The program's own batch: it puts this version back when the release does
            // not come up.
            const auto& running = settings();
            windows_install(r, with_rollback(std::move(options), r,
                                             {.update_cache = running.UPDATE_CACHE_DIR,
                                              .started_file = started_file(),
                                              .old_version = running.APP_VERSION,
                                              .start_seconds = update_start_seconds()}));
        });
    }
    return std::nullopt;
}

InstallRequest install_request(const fs::path& src_dir, const fs::path& dst_dir,
                               const std::string& version) {
    InstallRequest request{src_dir, dst_dir, false, {}, {{"log_file_name", "install.log"}}};
    if (!version.empty()) request.kwargs["version"] = version;
    return request;
}

tuf::InstallRoutine with_install_values(InstallRoutine routine, std::string version) {
    return [routine = std::move(routine), version = std::move(version)](const fs::path& src_dir,
                                                                        const fs::path& dst_dir) {
        routine(install_request(src_dir, dst_dir, version));
    };
}

void request_stop(std::stop_source& stop) {
    std::lock_guard lock(handover_mutex());
    stop.request_stop();
}

namespace {

// search_for_update() once it holds the update checks' lock.
void check_for_update(std::stop_token stop) {
    const auto& s = settings();
    // Checked first, so an installation without an update server touches nothing.
    if (s.METADATA_BASE_URL.empty())
        throw base::ConfigError(
            "MERROWFEN_UPDATE_HOST is not set, or is not a plain host name with an optional port");
    for (const auto& dir : {s.INSTALL_DIR, s.METADATA_DIR, s.TARGET_DIR})
        fs::create_directories(dir);
    if (!fs::exists(s.TRUSTED_ROOT_DST)) {
        const auto root = tuf::read_file_if_present(s.TRUSTED_ROOT_SRC);
        if (!root)
            throw base::FileError("the trusted root " + base::utf8_of(s.TRUSTED_ROOT_SRC) +
                                  " cannot be read");
        // All of it or nothing: a copy cut short would never be replaced.
        base::write_file_atomically(s.TRUSTED_ROOT_DST, *root);
        log::APP.info("Trusted root metadata copied to cache.");
    }
    if (const auto problem = tuf::trusted_root_problem(s.METADATA_DIR)) {
        const std::string text = "No update check: the trusted root cannot be used (" + *problem +
                                 "). Remove " + base::utf8_of(s.TRUSTED_ROOT_DST) +
                                 "; the next check copies it again from " +
                                 base::utf8_of(s.TRUSTED_ROOT_SRC) + ".";
        if (log::first_report("trusted root")) {
            log::APP.error(text);
        } else {
            log::APP.debug(text);
        }
        return;
    }
    update(std::nullopt, true, stop);
}

}  // namespace

void search_for_update(std::stop_token stop, UpdateCacheReport* cache_report) {
    std::lock_guard lock(update_check_mutex());
    if (stop.stop_requested()) return;  // checks that waited for this one end here
    if (!cache_report) return check_for_update(stop);
    cache_report->run([&stop] { check_for_update(stop); });
}

void scheduled_update_check(std::stop_token stop, UpdateCacheReport* cache_report) {
    if (settings().METADATA_BASE_URL.empty()) {
        log::APP.debug("No update check: MERROWFEN_UPDATE_HOST is not set.");
        return;
    }
    search_for_update(stop, cache_report);
}

void update(const std::optional<std::string>& pre, bool skip_confirmation, std::stop_token stop) {
    const auto& s = settings();
    tuf::CurlFetcherOptions fetch_options;
    fetch_options.ca_file = s.INSTALLATION.ca_file;
    fetch_options.stop = stop;
    tuf::CurlFetcher fetcher(fetch_options);
    tuf::ReleaseClient client({.app_name = s.APP_NAME,
                               .current_version = s.APP_VERSION,
                               .install_dir = s.INSTALL_DIR,
                               .metadata_dir = s.METADATA_DIR,
                               .metadata_base_url = s.METADATA_BASE_URL,
                               .target_dir = s.TARGET_DIR,
                               .target_base_url = s.TARGET_BASE_URL,
                               .refresh_required = false,
                               .stop = stop},
                              fetcher);
    const tuf::UpdateCheck check = client.check_for_update(pre);
    if (check.unreachable) {
        log::APP.info("Update server not reachable, no update check this time: " +
                      *check.unreachable);
        return;
    }
    if (check.applied_before) {
        const std::string text = "Release " + check.applied_before->version +
                                 " was installed before, but this program still reports version " +
                                 s.APP_VERSION +
                                 ": it is not installed again until the server offers another "
                                 "release.";
        if (log::first_report("applied release " + check.applied_before->target_path)) {
            log::APP.error(text);
        } else {
            log::APP.debug(text);
        }
        return;
    }
    if (!check.release) return;
    // Nobody is asked: this program runs unattended, so the update is applied as if
    // confirmed, whatever skip_confirmation says.
    (void)skip_confirmation;
    print_changes(check.release->custom());
    const auto routine = install(stop);
    client.download_and_apply(
        *check.release, progress_hook,
        routine ? with_install_values(*routine, check.release->version) : tuf::InstallRoutine());
}

}  // namespace merrowfen::app
