/*
 * Derives every directory, update URL and trusted-root location from a SettingsInput, building
 * paths as text with the target platform's separator. This lets the table for one platform be
 * computed on any other. init_settings stores the result once as an immutable value in a
 * function-local static, and settings() hands out that value, throwing if called first. In a
 * development tree, compute_settings reaches load_repo_dir only through input.load_repo_dir, which
 * reads REPO_DIR from deploy/repo_settings.json.
 */
#include "app/settings/settings.hpp"

#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/text.hpp"

#ifndef MERROWFEN_APP_VERSION
#define MERROWFEN_APP_VERSION "4.0"
#endif

namespace merrowfen::app {

const char* const APP_VERSION = MERROWFEN_APP_VERSION;

namespace fs = std::filesystem;
using base::ConfigError;

namespace {

// Paths are built as text with the separator of the platform they are for, so every
// platform's table comes out right whatever platform computes it.
char separator(Os os) {
    return os == Os::Windows ? '\\' : '/';
}

fs::path join(Os os, const fs::path& base, const std::string& part) {
    std::string text = base::utf8_of(base);
    // A trailing '/' counts as a separator on every platform. An empty base yields the part alone,
    // e.g. join(Linux, "", "bin") gives "bin".
    if (!text.empty() && text.back() != separator(os) && text.back() != '/') text += separator(os);
    return base::path_from_utf8(text + part);
}

fs::path parent(Os os, const fs::path& path) {
    const std::string text = base::utf8_of(path);
    // parent(Linux, "/src/x/app") gives "/src/x", "/app" gives "/", and "app" gives an empty path.
    const auto cut = text.find_last_of(os == Os::Windows ? "\\/" : "/");
    if (cut == std::string::npos) return fs::path();
    if (cut == 0) return base::path_from_utf8(text.substr(0, 1));  // the root stays
    return base::path_from_utf8(text.substr(0, cut));
}

fs::path require_env(const SettingsInput& input, const char* name) {
    auto value = input.env(name);
    // An empty value fails just like an unset one.
    if (!value || value->empty()) throw ConfigError(std::string(name) + " is not set");
    return base::path_from_utf8(*value);
}

// A host name or address with an optional port; anything else (a path, a user, a
// query) would change what the URL points at.
bool is_plain_host(const std::string& host) {
    if (host.empty()) return false;
    for (const char c : host) {
        // Colons and brackets admit a port and bracketed IPv6 literals such as "[::1]:8443". A
        // slash, '@' or '?' is refused.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' || c == '[' ||
                        c == ']';
        if (!ok) return false;
    }
    return true;
}

std::unique_ptr<const Settings>& process_settings() {
    static std::unique_ptr<const Settings> value;
    return value;
}

}  // namespace

Settings compute_settings(const SettingsInput& input) {
    const Os os = input.os;
    Settings s;
    s.OS = os;
    s.ON_WINDOWS = os == Os::Windows;
    s.ON_MAC = os == Os::Mac;
    s.ON_LINUX = os == Os::Linux;
    s.APP_NAME = APP_NAME;
    s.APP_VERSION = APP_VERSION;
    s.MODULE_DIR = input.module_dir;
    s.FROZEN = input.frozen;
    // Fixed to "GLOBAL", so `local` below is always false and the packaged form uses the
    // per-machine directories.
    s.GLOBAL_OR_LOCAL = "GLOBAL";
    // Two levels above MODULE_DIR, e.g. "/src/merrowfen/app" gives "/src" and DEV_DIR "/src/bin".
    const fs::path dev_root = parent(os, parent(os, s.MODULE_DIR));
    s.DEV_DIR = join(os, dev_root, "bin");

    switch (os) {
        case Os::Windows:
            s.PER_USER_DATA_DIR = require_env(input, "LOCALAPPDATA");
            s.PER_USER_PROGRAMS_DIR = join(os, s.PER_USER_DATA_DIR, "Programs");
            s.PER_MACHINE_PROGRAMS_DIR = require_env(input, "ProgramFiles");
            s.PER_MACHINE_DATA_DIR = require_env(input, "PROGRAMDATA");
            break;
        case Os::Mac:
            s.PER_USER_DATA_DIR = join(os, input.home, "Library");
            s.PER_USER_PROGRAMS_DIR = join(os, input.home, "Applications");
            s.PER_MACHINE_PROGRAMS_DIR = "/Applications";
            s.PER_MACHINE_DATA_DIR = "/Library";
            break;
        case Os::Linux:
            s.PER_USER_DATA_DIR = "/usr/local";
            s.PER_USER_PROGRAMS_DIR = "/usr/local";
            s.PER_MACHINE_PROGRAMS_DIR = "/opt";
            s.PER_MACHINE_DATA_DIR = "/opt";
            break;
        case Os::Other:
            throw ConfigError("Unsupported platform");
    }

    const bool local = s.GLOBAL_OR_LOCAL == "LOCAL";
    // Example for packaged Linux: PROGRAMS_DIR "/opt", INSTALL_DIR "/opt/Merrowfen",
    // UPDATE_CACHE_DIR "/opt/Merrowfen/update_cache". Unpackaged, both roots are DEV_DIR.
    s.PROGRAMS_DIR = !s.FROZEN ? s.DEV_DIR
                     : local   ? s.PER_USER_PROGRAMS_DIR
                               : s.PER_MACHINE_PROGRAMS_DIR;
    s.DATA_DIR = !s.FROZEN ? s.DEV_DIR : local ? s.PER_USER_DATA_DIR : s.PER_MACHINE_DATA_DIR;
    s.INSTALL_DIR = join(os, s.PROGRAMS_DIR, s.APP_NAME);
    s.UPDATE_CACHE_DIR = join(os, join(os, s.DATA_DIR, s.APP_NAME), "update_cache");
    s.METADATA_DIR = join(os, s.UPDATE_CACHE_DIR, "metadata");
    s.TARGET_DIR = join(os, s.UPDATE_CACHE_DIR, "targets");

    s.INSTALLATION = read_installation(input.env);
    // A host that fails is_plain_host leaves both URLs empty, the same as having no host.
    if (s.INSTALLATION.update_host && is_plain_host(*s.INSTALLATION.update_host)) {
        s.METADATA_BASE_URL = "https://" + *s.INSTALLATION.update_host + "/merrowfen/metadata/";
        s.TARGET_BASE_URL = "https://" + *s.INSTALLATION.update_host + "/merrowfen/targets/";
    }

    s.TRUSTED_ROOT_SRC = join(os, parent(os, s.MODULE_DIR), "root.json");
    // Unpackaged, the packaged location is replaced by the repository's metadata/root.json.
    if (!s.FROZEN) {
        s.REPO_DIR = input.load_repo_dir(dev_root);
        s.TRUSTED_ROOT_SRC = join(os, join(os, *s.REPO_DIR, "metadata"), "root.json");
    }
    s.TRUSTED_ROOT_DST = join(os, s.METADATA_DIR, "root.json");
    return s;
}

void init_settings(Settings settings) {
    process_settings() = std::make_unique<const Settings>(std::move(settings));
}

const Settings& settings() {
    const auto& value = process_settings();
    if (!value) throw base::Error("program settings used before they were computed");
    return *value;
}

fs::path load_repo_dir(const fs::path& dev_root) {
    const fs::path deploy = dev_root / "deploy";
    const fs::path file = deploy / "repo_settings.json";
    std::ifstream in(file);
    if (!in) throw ConfigError("deployment settings " + base::utf8_of(file) + " cannot be read");
    // With exceptions off, malformed JSON parses to a discarded value, which is not an object, so
    // it gets the same error as a non-object.
    const auto doc = nlohmann::json::parse(in, nullptr, false);
    if (!doc.is_object()) throw ConfigError(base::utf8_of(file) + " is not a JSON object");
    const auto it = doc.find("REPO_DIR");
    if (it == doc.end()) throw base::MissingKey("REPO_DIR");
    if (!it->is_string())
        throw ConfigError("REPO_DIR in " + base::utf8_of(file) + " is not a text");
    // A relative REPO_DIR resolves against deploy, an absolute one replaces it. For example,
    // dev_root "/src" with "../repo" gives "/src/repo".
    return (deploy / base::path_from_utf8(it->get<std::string>())).lexically_normal();
}

}  // namespace merrowfen::app
