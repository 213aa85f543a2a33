// update_repository.hpp — what both self-update tests set up: the packaged program built
// as 4.0 and as 4.1 (once, under a file lock every test process shares), and a signed TUF
// repository made with the repository tool, to which a test publishes releases.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace merrowfen::test {

// Configures and builds `target` for each of `versions` (the configure arguments
// `configure` plus -DMERROWFEN_VERSION=V), the first version in `build`, each other one in
// `build`-V, under a lock on `build`.lock, and calls `keep(version, folder)` after each build
// while the lock is held, to copy what it needs. A folder per version keeps each up to date
// for the next test process: one folder switched between versions compiled and linked again
// at every switch, twice in every test that asked. The compiler cache makes a second folder
// cost a link.
void build_versions_locked(const std::filesystem::path& build,
                           const std::vector<std::string>& configure, const std::string& target,
                           const std::vector<std::string>& versions,
                           const std::function<void(const std::string& version,
                                                    const std::filesystem::path& folder)>& keep);

// The packaged program as 4.0 and as 4.1 (main-4.0, tray-4.0, main-4.1, tray-4.1), built
// into build/package (4.1 in build/package-4.1), which every test process of every preset
// and the packages' test share; a file lock keeps two builds from running at once.
const std::filesystem::path& packaged_builds();

// A repository below `dir` ("repo", keys in "keys"), made with `merrowfen-repo init`.
class UpdateRepository {
  public:
    explicit UpdateRepository(std::filesystem::path dir);
    // Runs the repository tool with these arguments; throws unless it succeeds.
    void tool(std::vector<std::string> args) const;
    // Publishes the files of `release_dir` as `version` with these changes.
    void publish(const std::string& version, const std::filesystem::path& release_dir,
                 const std::vector<std::string>& changes = {}) const;
    std::filesystem::path root() const { return dir_ / "repo"; }
    std::filesystem::path trusted_root() const { return dir_ / "repo/metadata/1.root.json"; }

  private:
    std::filesystem::path dir_;
};

}  // namespace merrowfen::test
