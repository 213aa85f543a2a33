/*
 * Writes the start marker that a waiting hand-over looks for, and gives the limit on how long that
 * hand-over waits. update_start_seconds bounds the installation's setting through
 * whole_number_setting, and its no-argument form logs a bad value only on its first report.
 * mark_started writes the program's version through write_started_file and keeps every write
 * failure inside, so start-up goes on.
 */
#include "app/update/start_marker.hpp"

#include <system_error>

#include "app/settings/settings.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace merrowfen::app {

namespace fs = std::filesystem;
namespace log = base::log;

fs::path started_file() {
    return settings().UPDATE_CACHE_DIR / STARTED_FILE_NAME;
}

int update_start_seconds(const Installation& installation, std::string* problem) {
    // The bounds 10 to 3600 fit an int, so the cast loses nothing.
    return static_cast<int>(whole_number_setting(installation.update_start_seconds,
                                                 "MERROWFEN_UPDATE_START_SECONDS",
                                                 MIN_UPDATE_START_SECONDS, MAX_UPDATE_START_SECONDS,
                                                 DEFAULT_UPDATE_START_SECONDS, " s", problem));
}

int update_start_seconds() {
    std::string problem;
    const int seconds = update_start_seconds(settings().INSTALLATION, &problem);
    if (!problem.empty() && log::first_report("MERROWFEN_UPDATE_START_SECONDS"))
        log::APP.error(problem);
    return seconds;
}

void write_started_file(const fs::path& file, const std::string& version) {
    base::write_file_atomically(file, version + "\n");
}

void mark_started() noexcept {
    const auto& s = settings();
    std::error_code error;
    // The error_code overload makes a failed check count as "no cache" instead of throwing out of
    // this noexcept function.
    if (!fs::is_directory(s.UPDATE_CACHE_DIR, error)) return;
    // Boundary: the start marker. Without it a waiting hand-over takes this program for one
    // that did not start and puts the old one back; that is no reason to stop backing up.
    try {
        write_started_file(started_file(), s.APP_VERSION);
    } catch (const std::exception& e) {
        const std::string text = "The start marker " + base::utf8_of(started_file()) +
                                 " cannot be written: an update that waits for it is rolled back.";
        // A failure that recurs on every start is logged in full once, then only at DEBUG.
        if (log::first_report("start marker")) {
            log::APP.failure(text, e);
        } else {
            log::APP.debug(text);
        }
    }
}

}  // namespace merrowfen::app
