#include "app/update/cache_report.hpp"

#include <string>
#include <system_error>
#include <utility>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace merrowfen::app {

namespace fs = std::filesystem;
namespace log = base::log;

namespace {

bool inside(const fs::path& file, const fs::path& dir) {
    const fs::path relative = file.lexically_normal().lexically_relative(dir.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
}

std::optional<fs::file_time_type> last_change(const fs::path& file) {
    std::error_code error;
    const auto time = fs::last_write_time(file, error);
    if (error) return std::nullopt;
    return time;
}

}  // namespace

UpdateCacheReport::UpdateCacheReport(fs::path cache_dir) : cache_dir_(std::move(cache_dir)) {}

void UpdateCacheReport::run(const std::function<void()>& check) {
    try {
        check();
    } catch (const base::FileSystemRefused& e) {
        // Only the cache's own files: the installation's (the hand-over's script) fail
        // the check as any failure does.
        if (!inside(e.file(), cache_dir_)) throw;
        const std::string file = base::utf8_of(e.file());
        // The trusted metadata stays as it was; the next check fetches what this one could
        // not keep, and that is all it needs once the disk takes it again.
        if (refused_.try_emplace(e.file(), last_change(e.file())).second) {
            log::APP.failure("Update fehlgeschlagen: die Datei " + file +
                                 " des Update-Caches kann nicht geschrieben werden; gemeldet "
                                 "wird das erst wieder, wenn sie geschrieben werden konnte",
                             e);
        } else {
            log::APP.debug("Update-Cache: " + file + " nicht geschrieben: " + e.what());
        }
    }
    for (auto it = refused_.begin(); it != refused_.end();) {
        const auto changed = last_change(it->first);
        if (!changed || changed == it->second) {
            ++it;
            continue;
        }
        log::APP.info("Update-Cache: " + base::utf8_of(it->first) + " wieder geschrieben.");
        it = refused_.erase(it);
    }
}

}  // namespace merrowfen::app
