// restic_repo.hpp — a real restic repository for a test, made with Debian's restic,
// and what the tests read back from it.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>

#include "integration/run_program.hpp"

namespace merrowfen::test {

inline std::map<std::string, std::string> restic_env(const std::string& password,
                                                     const std::filesystem::path& cache) {
    return {{"RESTIC_PASSWORD", password}, {"RESTIC_CACHE_DIR", cache.string()}};
}

inline void restic_init(const std::string& repo, const std::map<std::string, std::string>& env) {
    run_checked({"/usr/bin/restic", "init", "--repo", repo}, env);
}

inline nlohmann::json restic_snapshots(const std::string& repo,
                                       const std::map<std::string, std::string>& env) {
    return nlohmann::json::parse(
        run_checked({"/usr/bin/restic", "snapshots", "--json", "--repo", repo}, env));
}

inline std::string restic_ls_latest(const std::string& repo,
                                    const std::map<std::string, std::string>& env) {
    return run_checked({"/usr/bin/restic", "ls", "latest", "--repo", repo}, env);
}

}  // namespace merrowfen::test
