// releases.hpp — application releases on top of the TUF client, app-agnostic: a
// release is the target "{app_name}-{version}.tar.gz" whose custom metadata may hold
// "changes"; the newest one above the current version is the update. It is downloaded
// and verified by the client, unpacked into a fresh directory and handed to an install
// routine (or copied over the installation when there is none). One thread at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "tuf/fetcher.hpp"
#include "tuf/metadata.hpp"
#include "tuf/updater.hpp"

namespace merrowfen::tuf {

// The hand-over of a verified release: the directory it was unpacked into (src_dir) and
// the installation it is to go over (dst_dir). The client knows nothing of how a program
// is installed: whatever else a routine needs, its caller binds into it. A routine may
// end the process.
using InstallRoutine =
    std::function<void(const std::filesystem::path& src_dir, const std::filesystem::path& dst_dir)>;

struct ReleaseClientConfig {
    std::string app_name;
    std::string current_version;
    std::filesystem::path install_dir;
    std::filesystem::path metadata_dir;
    std::string metadata_base_url;
    std::filesystem::path target_dir;
    std::string target_base_url;
    bool refresh_required = false;  // when false, an unreachable server ends the check quietly
    // Once triggered, nothing more is installed: a stop wins over an update.
    std::stop_token stop;
};

struct Release {
    std::string version;
    std::string target_path;
    TargetFile info;
    const nlohmann::json& custom() const { return info.custom; }
};

struct UpdateCheck {
    std::optional<Release> release;
    std::optional<std::string> unreachable;  // why the server could not be reached
    // The newest release is the very one (same hashes) that was handed to the install
    // routine before, while this program was the same version: it did not take, and
    // applying it again would only repeat that at every check.
    std::optional<Release> applied_before;
};

// The file in the target directory that remembers the last release handed over.
inline constexpr const char* APPLIED_RELEASE_FILE = "applied-release.json";

// The target name of a version's release archive.
std::string release_target_name(const std::string& app_name, const std::string& version);

// The newest release above `current` among `targets`; with no pre-release channel only
// plain releases count, with "a", "b" or "rc" also pre-releases of that stage and later.
std::optional<Release> newest_release(const std::map<std::string, TargetFile>& targets,
                                      const std::string& app_name, const std::string& current,
                                      const std::optional<std::string>& pre_channel);

class ReleaseClient {
  public:
    ReleaseClient(ReleaseClientConfig config, Fetcher& fetcher);
    // Refreshes the metadata and looks for a newer release. Verification failures
    // always propagate; a server that cannot be reached does so only when required.
    UpdateCheck check_for_update(const std::optional<std::string>& pre_channel);
    // Downloads and verifies the release, unpacks it under target_dir, remembers it as
    // applied and hands it to `install` with install_dir; an empty `install` means the
    // release is copied over install_dir instead. Throws base::Stopping instead of
    // installing once the stop token is triggered.
    void download_and_apply(const Release& release, const Progress& progress,
                            const InstallRoutine& install);

  private:
    ReleaseClientConfig config_;
    Updater updater_;
};

}  // namespace merrowfen::tuf
