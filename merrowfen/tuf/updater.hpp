// updater.hpp — the TUF client workflow: root rotation, timestamp, snapshot and targets
// with their signature, version, rollback, expiry, length and hash checks; delegated
// roles searched depth-first for one target path; targets downloaded, verified and
// cached. Local metadata is kept as the exact bytes received. One thread at a time.
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "tuf/fetcher.hpp"
#include "tuf/metadata.hpp"

namespace merrowfen::tuf {

struct UpdaterConfig {
    std::filesystem::path metadata_dir;
    std::string metadata_base_url;  // ends with "/"; appended to, never decoded
    std::filesystem::path target_dir;
    std::string target_base_url;  // ends with "/"
    std::uint64_t max_root_length = 512000;
    std::uint64_t max_timestamp_length = 16384;
    std::uint64_t max_snapshot_length = 2000000;
    std::uint64_t max_targets_length = 5000000;
    unsigned max_root_rotations = 256;
    unsigned max_delegations = 32;
};

// Stores `root_bytes` as the trusted root in `metadata_dir`. Throws unless it is
// well-formed root metadata signed by a threshold of its own root keys.
void store_trusted_root(const std::filesystem::path& metadata_dir, const std::string& root_bytes);

// Why the trusted root in `metadata_dir` cannot start a refresh (missing, damaged, not
// signed by its own keys), or nothing when it can.
std::optional<std::string> trusted_root_problem(const std::filesystem::path& metadata_dir);

using Progress = std::function<void(std::uint64_t downloaded, std::uint64_t expected)>;

class Updater {
  public:
    // Loads the trusted root from metadata_dir/root.json and fixes the time of this run.
    Updater(UpdaterConfig config, Fetcher& fetcher);

    // The whole top-level workflow. Throws the typed failures of errors.hpp.
    void refresh();
    // The target's trusted information, delegations included; nothing when no role
    // has it. refresh() first.
    std::optional<TargetFile> get_target_info(const std::string& path);
    // The verified local copy's path if one is there already.
    std::optional<std::filesystem::path> find_cached_target(const TargetFile& info,
                                                            const std::string& path) const;
    // Downloads (unless cached), verifies length and every hash, and returns the file.
    std::filesystem::path download_target(const TargetFile& info, const std::string& path,
                                          const Progress& progress = {});

    const Root& root() const { return root_; }
    const Targets& top_level_targets() const;

  private:
    void update_root();
    void update_timestamp();
    void update_snapshot();
    const Targets& load_targets(const std::string& role, const std::string& delegator,
                                const std::map<std::string, nlohmann::json>& keys,
                                const RoleKeys& role_keys);
    std::filesystem::path local_path(const std::string& role) const;
    std::filesystem::path target_path(const std::string& path) const;

    UpdaterConfig config_;
    Fetcher& fetcher_;
    std::time_t now_;
    Root root_;
    std::optional<Timestamp> timestamp_;
    std::optional<Snapshot> snapshot_;
    std::map<std::string, Targets>
        targets_;  // by "delegator/role": a role is trusted per delegator
};

}  // namespace merrowfen::tuf
