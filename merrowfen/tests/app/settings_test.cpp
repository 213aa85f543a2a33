/*
 * Tests for compute_settings, which turns a SettingsInput (platform, packaged or not, an
 * environment lookup, home, module directory and a repository-directory loader) into install,
 * cache, trusted-root, per-user and update-URL settings. It also tests load_repo_dir, which reads
 * deploy/repo_settings.json, and read_installation with max_parallel_backups, which read
 * MERROWFEN_ variables. Every input is passed in as a value or a function, so only the TempDir
 * tests touch the real file system and none reads the real environment. The expected tables fix
 * how each directory derives from the module directory and the Windows variables.
 */
#include "app/settings/settings.hpp"
#include "app/installation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/error.hpp"
#include "base/text.hpp"
#include "helpers/temp_dir.hpp"

namespace merrowfen::app {
namespace {

using ::testing::HasSubstr;

// The map is copied into the lambda, so the lookup stays valid after the caller's map is gone. A
// name that is absent answers nullopt, as an unset variable would. std::map compares exactly, so
// "ProgramFiles" and "PROGRAMFILES" are different names.
EnvLookup env_of(std::map<std::string, std::string> values) {
    return [values](std::string_view name) -> std::optional<std::string> {
        const auto it = values.find(std::string(name));
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

// Given to every platform, not only Windows, so the update host is available to Linux and Mac too,
// and the Windows names stay present but unused there.
const std::map<std::string, std::string> WINDOWS_ENV = {
    {"LOCALAPPDATA", "C:\\Users\\eva\\AppData\\Local"},
    {"ProgramFiles", "C:\\Program Files"},
    {"PROGRAMDATA", "C:\\ProgramData"},
    {"MERROWFEN_UPDATE_HOST", "updates.example.org:8443"},
};

SettingsInput input_for(Os os, bool frozen) {
    SettingsInput in;
    in.os = os;
    in.frozen = frozen;
    in.env = env_of(WINDOWS_ENV);
    in.home = "/Users/eva";
    in.module_dir = os == Os::Windows ? "C:\\src\\merrowfen\\app" : "/src/merrowfen/app";
    // os is captured by value, so the lambda still works after input_for returns.
    in.load_repo_dir = [os](const std::filesystem::path& root) {
        return std::filesystem::path(root.string() +
                                     (os == Os::Windows ? "\\deploy\\repo" : "/deploy/repo"));
    };
    return in;
}

// Each row gives one platform in a packaged and a development build. Packaged builds take their
// trusted root from beside the module tree ("/src/merrowfen/root.json"). Development builds take
// it from the repository's metadata, and they put install and cache under the tree's
// bin/Merrowfen.
TEST(Settings, TablesForEveryPlatformPackagedAndFromTheTree) {
    const struct {
        Os os;
        bool frozen;
        const char *install, *metadata, *target, *root_src, *root_dst;
    } CASES[] = {
        {Os::Linux, true, "/opt/Merrowfen", "/opt/Merrowfen/update_cache/metadata",
         "/opt/Merrowfen/update_cache/targets", "/src/merrowfen/root.json",
         "/opt/Merrowfen/update_cache/metadata/root.json"},
        {Os::Windows, true, "C:\\Program Files\\Merrowfen",
         "C:\\ProgramData\\Merrowfen\\update_cache\\metadata",
         "C:\\ProgramData\\Merrowfen\\update_cache\\targets", "C:\\src\\merrowfen\\root.json",
         "C:\\ProgramData\\Merrowfen\\update_cache\\metadata\\root.json"},
        {Os::Mac, true, "/Applications/Merrowfen", "/Library/Merrowfen/update_cache/metadata",
         "/Library/Merrowfen/update_cache/targets", "/src/merrowfen/root.json",
         "/Library/Merrowfen/update_cache/metadata/root.json"},
        {Os::Linux, false, "/src/bin/Merrowfen", "/src/bin/Merrowfen/update_cache/metadata",
         "/src/bin/Merrowfen/update_cache/targets", "/src/deploy/repo/metadata/root.json",
         "/src/bin/Merrowfen/update_cache/metadata/root.json"},
        {Os::Windows, false, "C:\\src\\bin\\Merrowfen",
         "C:\\src\\bin\\Merrowfen\\update_cache\\metadata",
         "C:\\src\\bin\\Merrowfen\\update_cache\\targets",
         "C:\\src\\deploy\\repo\\metadata\\root.json",
         "C:\\src\\bin\\Merrowfen\\update_cache\\metadata\\root.json"},
        {Os::Mac, false, "/src/bin/Merrowfen", "/src/bin/Merrowfen/update_cache/metadata",
         "/src/bin/Merrowfen/update_cache/targets", "/src/deploy/repo/metadata/root.json",
         "/src/bin/Merrowfen/update_cache/metadata/root.json"},
    };
    for (const auto& c : CASES) {
        const Settings s = compute_settings(input_for(c.os, c.frozen));
        // The label goes into every failure message so a failing row can be found. The platform is
        // shown by its enum value.
        const std::string label =
            std::to_string(static_cast<int>(c.os)) + (c.frozen ? " packaged" : " dev");
        EXPECT_EQ(s.APP_NAME, "Merrowfen");
        EXPECT_EQ(s.INSTALL_DIR.string(), c.install) << label;
        EXPECT_EQ(s.METADATA_DIR.string(), c.metadata) << label;
        EXPECT_EQ(s.TARGET_DIR.string(), c.target) << label;
        EXPECT_EQ(s.TRUSTED_ROOT_SRC.string(), c.root_src) << label;
        EXPECT_EQ(s.TRUSTED_ROOT_DST.string(), c.root_dst) << label;
        // The same URLs are expected on every platform, built from MERROWFEN_UPDATE_HOST with
        // fixed merrowfen/metadata/ and merrowfen/targets/ paths and a trailing slash.
        EXPECT_EQ(s.METADATA_BASE_URL, "https://updates.example.org:8443/merrowfen/metadata/");
        EXPECT_EQ(s.TARGET_BASE_URL, "https://updates.example.org:8443/merrowfen/targets/");
        EXPECT_EQ(s.GLOBAL_OR_LOCAL, "GLOBAL");
        EXPECT_EQ(s.OS, c.os) << label;
        EXPECT_EQ(s.ON_LINUX, c.os == Os::Linux) << label;
        EXPECT_EQ(s.ON_WINDOWS, c.os == Os::Windows) << label;
        EXPECT_EQ(s.ON_MAC, c.os == Os::Mac) << label;
        // REPO_DIR is filled only in development builds, where the loader was consulted.
        EXPECT_EQ(s.REPO_DIR.has_value(), !c.frozen) << label;
    }
}

// Windows takes per-user directories from LOCALAPPDATA, Mac from the home directory, and Linux
// uses the fixed "/usr/local". DEV_DIR "/src/bin" is the tree root two levels above module_dir,
// plus bin.
TEST(Settings, PerUserDirectories) {
    const Settings win = compute_settings(input_for(Os::Windows, true));
    EXPECT_EQ(win.PER_USER_DATA_DIR.string(), "C:\\Users\\eva\\AppData\\Local");
    EXPECT_EQ(win.PER_USER_PROGRAMS_DIR.string(), "C:\\Users\\eva\\AppData\\Local\\Programs");
    const Settings mac = compute_settings(input_for(Os::Mac, true));
    EXPECT_EQ(mac.PER_USER_DATA_DIR.string(), "/Users/eva/Library");
    EXPECT_EQ(mac.PER_USER_PROGRAMS_DIR.string(), "/Users/eva/Applications");
    const Settings linux = compute_settings(input_for(Os::Linux, true));
    EXPECT_EQ(linux.PER_USER_DATA_DIR.string(), "/usr/local");
    EXPECT_EQ(linux.DEV_DIR.string(), "/src/bin");
}

// Non-ASCII UTF-8 bytes in the environment must reach the paths unchanged. base::utf8_of turns the
// path back into UTF-8 so the test can compare bytes.
TEST(Settings, AProfileOutsideTheAsciiRangeKeepsItsName) {
    auto env = WINDOWS_ENV;
    env["LOCALAPPDATA"] = "C:\\Users\\J\xC3\xBCrgen \xE6\x97\xA5\xE6\x9C\xAC\\AppData\\Local";
    // Moving PROGRAMDATA to another drive moves TRUSTED_ROOT_DST with it, which shows the cache
    // lives under PROGRAMDATA\Merrowfen on Windows.
    env["PROGRAMDATA"] = "D:\\Daten f\xC3\xBCr alle";
    SettingsInput in = input_for(Os::Windows, true);
    in.env = env_of(env);
    const Settings s = compute_settings(in);
    EXPECT_EQ(base::utf8_of(s.PER_USER_PROGRAMS_DIR),
              "C:\\Users\\J\xC3\xBCrgen \xE6\x97\xA5\xE6\x9C\xAC\\AppData\\Local\\Programs");
    EXPECT_EQ(base::utf8_of(s.TRUSTED_ROOT_DST),
              "D:\\Daten f\xC3\xBCr alle\\Merrowfen\\update_cache\\metadata\\root.json");
}

TEST(Settings, UnsupportedPlatformFails) {
    try {
        compute_settings(input_for(Os::Other, true));
        // Reached only when no exception was thrown. The message must match exactly.
        FAIL();
    } catch (const base::ConfigError& e) {
        EXPECT_STREQ(e.what(), "Unsupported platform");
    }
}

// Each required Windows variable is removed in turn, and the error must name the one that is
// missing.
TEST(Settings, WindowsWithoutItsDirectoryVariablesFails) {
    for (const char* name : {"LOCALAPPDATA", "ProgramFiles", "PROGRAMDATA"}) {
        auto env = WINDOWS_ENV;
        env.erase(name);
        SettingsInput in = input_for(Os::Windows, true);
        in.env = env_of(env);
        try {
            compute_settings(in);
            // ADD_FAILURE is used instead of FAIL so that the loop still tries the other names.
            ADD_FAILURE() << name;
        } catch (const base::ConfigError& e) {
            EXPECT_THAT(e.what(), HasSubstr(name));
        }
    }
}

TEST(Settings, UpdateUrlsNeedAPlainHost) {
    // An empty host, a host with a path or query, one with user information, and one with a space
    // all give empty URLs rather than an exception.
    for (const char* host : {"", "evil.org/path?", "user@host", "a b"}) {
        SettingsInput in = input_for(Os::Linux, true);
        // The environment holds only the host. That is enough on Linux, which needs no Windows
        // variables.
        in.env = env_of({{"MERROWFEN_UPDATE_HOST", host}});
        const Settings s = compute_settings(in);
        EXPECT_EQ(s.METADATA_BASE_URL, "") << host;
        EXPECT_EQ(s.TARGET_BASE_URL, "") << host;
    }
}

// REPO_DIR is resolved relative to the deploy directory ("repo" gives root/deploy/repo). Without
// the key the call throws MissingKey, and without the file it throws ConfigError.
TEST(Settings, DeploymentSettingsNameTheRepositoryRelativeToDeploy) {
    test::TempDir tree;
    test::write_file(tree / "deploy/repo_settings.json",
                     R"({"REPO_DIR": "repo", "KEYS_DIR": "keys"})");
    EXPECT_EQ(load_repo_dir(tree.path()), tree.path() / "deploy/repo");

    test::write_file(tree / "deploy/repo_settings.json", R"({"KEYS_DIR": "keys"})");
    EXPECT_THROW(load_repo_dir(tree.path()), base::MissingKey);
    std::filesystem::remove(tree / "deploy/repo_settings.json");
    EXPECT_THROW(load_repo_dir(tree.path()), base::ConfigError);
}

// The real loader, given a tree that does not exist, makes a development build fail with
// ConfigError instead of producing settings.
TEST(Settings, DevelopmentBuildWithoutDeploymentSettingsFails) {
    SettingsInput in = input_for(Os::Linux, false);
    in.load_repo_dir = load_repo_dir;
    in.module_dir = "/nonexistent-tree/merrowfen/app";
    EXPECT_THROW(compute_settings(in), base::ConfigError);
}

}  // namespace
}  // namespace merrowfen::app

namespace merrowfen::app {
namespace {

// Unset gives the default with no problem. Whole numbers from 1 to 256 are taken as they are.
// Zero, 257, a negative number, trailing whitespace or a word give the default and a problem text
// that names the variable.
TEST(Installation, ParallelBackupsAreAWholeNumberWithinBoundsOrTheDefault) {
    const struct {
        std::optional<std::string> text;
        std::size_t value;
        bool problem;
    } CASES[] = {
        {std::nullopt, DEFAULT_MAX_PARALLEL_BACKUPS, false},
        {"1", 1, false},
        {"32", 32, false},
        {"256", 256, false},
        {"0", DEFAULT_MAX_PARALLEL_BACKUPS, true},
        {"257", DEFAULT_MAX_PARALLEL_BACKUPS, true},
        {"-3", DEFAULT_MAX_PARALLEL_BACKUPS, true},
        {"4 ", DEFAULT_MAX_PARALLEL_BACKUPS, true},
        {"vier", DEFAULT_MAX_PARALLEL_BACKUPS, true},
    };
    for (const auto& c : CASES) {
        const Installation installation =
            read_installation([&](std::string_view name) -> std::optional<std::string> {
                if (name == "MERROWFEN_MAX_PARALLEL_BACKUPS") return c.text;
                return std::nullopt;
            });
        std::string problem;
        // value_or("-") labels the unset case in failure messages.
        EXPECT_EQ(max_parallel_backups(installation, &problem), c.value) << c.text.value_or("-");
        EXPECT_EQ(!problem.empty(), c.problem) << c.text.value_or("-");
        if (c.problem) {
            EXPECT_THAT(problem, ::testing::HasSubstr("MERROWFEN_MAX_PARALLEL_BACKUPS"));
        }
    }
}

// Each variable of the list fills its own setting, and nothing outside the list fills
// any: the list kept from children is the list of what is read.
TEST(Installation, EveryVariableOfTheListIsReadAndNothingElse) {
    // Every non-MERROWFEN_ name answers "1", so any field filled here would have come from a name
    // outside the list.
    const Installation none =
        read_installation([](std::string_view name) -> std::optional<std::string> {
            if (std::string_view(name).starts_with("MERROWFEN_")) return std::nullopt;
            return "1";
        });
    const Installation all =
        read_installation([](std::string_view) -> std::optional<std::string> { return "1"; });
    std::size_t read = 0;
// MERROWFEN_INSTALLATION_SETTINGS expands one of these two macros for each setting. Each expansion
// checks its field both ways and counts it.
#define MERROWFEN_CHECK_TEXT(field, variable) \
    EXPECT_FALSE(none.field) << variable;     \
    EXPECT_EQ(all.field, "1") << variable;    \
    ++read;
#define MERROWFEN_CHECK_FLAG(field, variable) \
    EXPECT_FALSE(none.field) << variable;     \
    EXPECT_TRUE(all.field) << variable;       \
    ++read;
    // The count must equal the size of INSTALLATION_VARIABLES, which ties the macro list to the
    // array.
    MERROWFEN_INSTALLATION_SETTINGS(MERROWFEN_CHECK_TEXT, MERROWFEN_CHECK_FLAG)
#undef MERROWFEN_CHECK_TEXT
#undef MERROWFEN_CHECK_FLAG
    EXPECT_EQ(read, INSTALLATION_VARIABLES.size());
    // The prefix check makes sure the none lookup really hides every listed variable.
    for (const char* name : INSTALLATION_VARIABLES)
        EXPECT_TRUE(std::string_view(name).starts_with("MERROWFEN_")) << name;
}

}  // namespace
}  // namespace merrowfen::app
