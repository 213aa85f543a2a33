// cache_report.hpp — the update cache's files that their disk refused (full, read-only):
// each is reported once until it is written again, and the update check that met it ends
// there, so a full disk does not fill the log with a failure every 45 minutes. Owned by
// the driver; used by update checks only, which never run two at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>

namespace merrowfen::app {

class UpdateCacheReport {
  public:
    explicit UpdateCacheReport(std::filesystem::path cache_dir);

    // Runs `check`. A file below the cache directory that its disk refused ends the
    // check: reported at ERROR the first time for that file, at DEBUG while it stays
    // refused. Then every refused file that has been written since is reported at INFO
    // once. Whatever else `check` throws passes unchanged.
    void run(const std::function<void()>& check);

  private:
    std::filesystem::path cache_dir_;
    // Each refused file's time of last change when it was first refused (none: it did
    // not exist). Another time means written again; compared for a difference, not an
    // order, since a wall clock set back meanwhile dates the new write before it.
    std::map<std::filesystem::path, std::optional<std::filesystem::file_time_type>> refused_;
};

}  // namespace merrowfen::app
