// root_checks.hpp — what a program running with full rights refuses to start with: a
// configuration, settings, CA or tool file, or an installation directory or update cache,
// that another account may change (it would choose what root backs up, runs and trusts).
// Called once at start, on the main thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/installation.hpp"

namespace merrowfen::app {

// The paths the program reads or runs with the installation's rights, in the order they
// are checked: the configuration, the tool, the working directory, the installation
// directory, the update cache, the password file and the extra CA file.
std::vector<std::filesystem::path> paths_root_relies_on(
    const Installation& installation, const std::filesystem::path& install_dir,
    const std::filesystem::path& update_cache_dir, const std::optional<std::string>& tool);

// Throws base::Error naming the first path another account may change, when the program
// runs with full rights; does nothing otherwise.
void refuse_paths_others_may_change(const std::vector<std::filesystem::path>& paths);

}  // namespace merrowfen::app
