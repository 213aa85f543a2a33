// settings.hpp — the program settings: name, version, platform, directories, update
// endpoints and trusted-root locations, computed once at start by a pure function so
// every platform's table is testable anywhere. The process holds the result as one
// immutable value; read it from any thread after init_settings().
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/installation.hpp"

namespace merrowfen::app {

enum class Os { Windows, Mac, Linux, Other };

struct SettingsInput {
    Os os = Os::Other;
    EnvLookup env;                     // the environment (Windows directories, installation)
    std::filesystem::path module_dir;  // MODULE_DIR, already resolved
    bool frozen = false;               // packaged form
    std::filesystem::path home;        // the user's home directory (macOS)
    // Reads the development-only deployment settings below the tree's root and returns
    // REPO_DIR; called only when not frozen.
    std::function<std::filesystem::path(const std::filesystem::path& dev_root)> load_repo_dir;
};

// Field names are the program's own setting names.
// NOLINTBEGIN(readability-identifier-naming): the documented names, as written
struct Settings {
    std::string APP_NAME;
    std::string APP_VERSION;
    std::filesystem::path MODULE_DIR;
    bool FROZEN = false;
    std::string GLOBAL_OR_LOCAL;
    std::filesystem::path DEV_DIR;
    Os OS = Os::Other;  // the platform; the three flags below follow from it
    bool ON_WINDOWS = false;
    bool ON_MAC = false;
    bool ON_LINUX = false;
    std::filesystem::path PER_USER_DATA_DIR;
    std::filesystem::path PER_USER_PROGRAMS_DIR;
    std::filesystem::path PER_MACHINE_PROGRAMS_DIR;
    std::filesystem::path PER_MACHINE_DATA_DIR;
    std::filesystem::path PROGRAMS_DIR;
    std::filesystem::path DATA_DIR;
    std::filesystem::path INSTALL_DIR;
    std::filesystem::path UPDATE_CACHE_DIR;
    std::filesystem::path METADATA_DIR;
    std::filesystem::path TARGET_DIR;
    std::string METADATA_BASE_URL;  // empty when no update host is set
    std::string TARGET_BASE_URL;    // empty when no update host is set
    std::filesystem::path TRUSTED_ROOT_SRC;
    std::filesystem::path TRUSTED_ROOT_DST;
    std::optional<std::filesystem::path> REPO_DIR;  // development tree only
    Installation INSTALLATION;
};
// NOLINTEND(readability-identifier-naming)

inline constexpr const char* APP_NAME = "Merrowfen";
extern const char* const APP_VERSION;

// Pure. Throws ConfigError "Unsupported platform" for Os::Other, and for an unset
// Windows directory variable or a missing deployment setting.
Settings compute_settings(const SettingsInput& input);

// The process-wide settings; init_settings runs once on the main thread at start.
void init_settings(Settings settings);
const Settings& settings();

// What this process runs on, where its application package lies, and whether it is
// packaged (platform files).
Os current_os();
std::filesystem::path module_dir();
bool is_packaged();
std::filesystem::path home_dir();

// Reads REPO_DIR from deploy/repo_settings.json below the tree's root.
std::filesystem::path load_repo_dir(const std::filesystem::path& dev_root);

}  // namespace merrowfen::app
