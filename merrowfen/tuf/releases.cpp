#include "tuf/releases.hpp"

#include <system_error>

#include "base/files.hpp"
#include "base/json_depth.hpp"
#include "tuf/archive.hpp"
#include "tuf/errors.hpp"
#include "tuf/storage.hpp"
#include "tuf/version.hpp"

namespace merrowfen::tuf {

namespace fs = std::filesystem;

namespace {

constexpr const char* SUFFIX = ".tar.gz";

int stage(const std::string& tag) {
    return tag == "a" ? 0 : tag == "b" ? 1 : 2;
}

// Channel "a" admits every pre-release, "b" betas and candidates, "rc" candidates.
bool channel_admits(const Version& v, const std::optional<std::string>& channel) {
    if (!v.pre_tag) return true;
    return channel && stage(*channel) <= stage(*v.pre_tag);
}

nlohmann::json applied_record(const Release& release, const std::string& from_version) {
    return {{"target", release.target_path},
            {"hashes", release.info.hashes},
            {"length", release.info.length},
            {"from_version", from_version}};
}

// A damaged or foreign record only means nothing is known to have been applied.
bool applied_before(const std::filesystem::path& target_dir, const Release& release,
                    const std::string& current_version) {
    const auto bytes = read_file_if_present(target_dir / APPLIED_RELEASE_FILE);
    if (!bytes || base::json_nests_deeper_than(*bytes)) return false;
    const auto record = nlohmann::json::parse(*bytes, nullptr, false);
    return !record.is_discarded() && record == applied_record(release, current_version);
}

UpdaterConfig updater_config(const ReleaseClientConfig& c) {
    UpdaterConfig u;
    u.metadata_dir = c.metadata_dir;
    u.metadata_base_url = c.metadata_base_url;
    u.target_dir = c.target_dir;
    u.target_base_url = c.target_base_url;
    return u;
}

}  // namespace

std::string release_target_name(const std::string& app_name, const std::string& version) {
    return app_name + "-" + version + SUFFIX;
}

std::optional<Release> newest_release(const std::map<std::string, TargetFile>& targets,
                                      const std::string& app_name, const std::string& current,
                                      const std::optional<std::string>& pre_channel) {
    const Version installed = parse_version(current);
    std::optional<Release> best;
    std::optional<Version> best_version;
    const std::string prefix = app_name + "-";
    for (const auto& [path, info] : targets) {
        if (path.size() <= prefix.size() + std::string(SUFFIX).size() ||
            path.rfind(prefix, 0) != 0 || !path.ends_with(SUFFIX))
            continue;
        const std::string text =
            path.substr(prefix.size(), path.size() - prefix.size() - std::string(SUFFIX).size());
        const auto version = try_parse_version(text);
        if (!version || !channel_admits(*version, pre_channel) || *version <= installed) continue;
        if (!best_version || *version > *best_version) {
            best_version = version;
            best = Release{text, path, info};
        }
    }
    return best;
}

ReleaseClient::ReleaseClient(ReleaseClientConfig config, Fetcher& fetcher)
    : config_(std::move(config)), updater_(updater_config(config_), fetcher) {}

UpdateCheck ReleaseClient::check_for_update(const std::optional<std::string>& pre_channel) {
    try {
        updater_.refresh();
    } catch (const FetchError& e) {
        // Not being able to reach the server is no reason to doubt anything; a server
        // that answers with something wrong is, and that is not caught here.
        if (config_.refresh_required || !e.unreachable()) throw;
        return {std::nullopt, e.what(), std::nullopt};
    }
    auto newest = newest_release(updater_.top_level_targets().targets, config_.app_name,
                                 config_.current_version, pre_channel);
    if (newest && applied_before(config_.target_dir, *newest, config_.current_version))
        return {std::nullopt, std::nullopt, std::move(newest)};
    return {std::move(newest), std::nullopt, std::nullopt};
}

void ReleaseClient::download_and_apply(const Release& release, const Progress& progress,
                                       const InstallRoutine& install) {
    bool reported = false;
    const fs::path archive = updater_.download_target(
        release.info, release.target_path, [&](std::uint64_t done, std::uint64_t expected) {
            reported = true;
            if (progress) progress(done, expected);
        });
    if (!reported && progress) progress(release.info.length, release.info.length);  // it was cached

    const fs::path unpacked = config_.target_dir / (config_.app_name + "-" + release.version);
    std::error_code ignored;
    fs::remove_all(unpacked, ignored);
    unpack_release(archive, unpacked);

    if (config_.stop.stop_requested())
        throw base::Stopping("release " + release.version + " not installed: the program stops");
    // Remembered before the hand-over, which ends this process when it works.
    base::write_file_atomically(config_.target_dir / APPLIED_RELEASE_FILE,
                                applied_record(release, config_.current_version).dump());
    if (install) {
        install(unpacked, config_.install_dir);
        return;
    }
    // No install routine on this platform: the release is copied over the installation,
    // entry by entry, an old file removed first (libstdc++ on Windows can neither copy a
    // tree into an existing directory nor overwrite a file while copying).
    fs::create_directories(config_.install_dir);
    for (const auto& entry : fs::recursive_directory_iterator(unpacked)) {
        const fs::path target = config_.install_dir / entry.path().lexically_relative(unpacked);
        if (entry.is_directory()) {
            fs::create_directories(target);
        } else {
            fs::remove(target);
            fs::copy_file(entry.path(), target);
        }
    }
}

}  // namespace merrowfen::tuf
