// How a record becomes restic's argument lists and environment, and how restic's error
// lines lose the record's secrets.
#include "app/restic_command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/shell_words.hpp"

namespace merrowfen::app {
namespace {

using Args = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

Json repo_with(const std::string& files, const std::string& exclude) {
    return {{"REPO_URL", "/srv/repo"}, {"FILES_TO_BACKUP", files}, {"EXCLUDE_FILES", exclude}};
}

TEST(BackupCommand, PerPlatformWithTheExcludeArgumentAndThePathsAfterTheOptionsEnd) {
    const Args LINUX_HEAD = {"./merrowfen_linux_64", "backup", "-r",    "/srv/repo",
                             "--compression",        "max",    "--json"};
    const Args WINDOWS_HEAD = {".\\merrowfen_windows_64", "backup", "-r",    "/srv/repo",
                               "--compression",           "max",    "--json"};
    const struct {
        Os os;
        const char* files;
        const char* exclude;
        Args tail;
    } CASES[] = {
        {Os::Linux,
         "'/home/my docs' /etc",
         "*.tmp",
         {"--exclude=*.tmp", "--", "/home/my docs", "/etc"}},
        {Os::Windows,
         "'/home/my docs' /etc",
         "*.tmp",
         {"--exclude=*.tmp", "--", "'/home/my", "docs'", "/etc"}},
        {Os::Linux, "/a", "", {"--", "/a"}},  // an empty pattern gives no exclude argument
        {Os::Linux, "", "x y", {"--exclude=x y", "--"}},
        {Os::Linux, "/a", "'q'", {"--exclude='q'", "--", "/a"}},  // the pattern as it is
        // Words that look like options stay paths: none can choose restic's command for
        // the transport or another repository, and a real path may begin with "-".
        {Os::Linux,
         "/etc -o sftp.command=/tmp/x.sh -r /tmp/other --password-file=/etc/shadow",
         "",
         {"--", "/etc", "-o", "sftp.command=/tmp/x.sh", "-r", "/tmp/other",
          "--password-file=/etc/shadow"}},
        {Os::Linux, "'-strange name'", "", {"--", "-strange name"}},
        {Os::Windows, "C:\\Daten -r D:\\x", "", {"--", "C:\\Daten", "-r", "D:\\x"}},
    };
    for (const auto& c : CASES) {
        Args expected = c.os == Os::Windows ? WINDOWS_HEAD : LINUX_HEAD;
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(backup_command(c.os, repo_with(c.files, c.exclude)), expected) << c.files;
    }
}

TEST(BackupCommand, FailuresNameTheirCause) {
    EXPECT_THROW(backup_command(Os::Linux, repo_with("'open", "")), base::ShellSyntaxError);
    EXPECT_THROW(backup_command(Os::Linux, repo_with("a\\", "")), base::ShellSyntaxError);
    Json without_exclude = repo_with("/a", "");
    without_exclude.erase("EXCLUDE_FILES");
    EXPECT_THROW(backup_command(Os::Linux, without_exclude), base::MissingKey);
    Json null_exclude = repo_with("/a", "");
    null_exclude["EXCLUDE_FILES"] = nullptr;
    EXPECT_THROW(backup_command(Os::Linux, null_exclude), base::ConfigError);
}

TEST(ToolEnvironment, BackendKeysOnlyForTheirBackend) {
    const Json base = {{"RESTIC_PASSWORD", "pw"},   {"RESTIC_PACK_SIZE", "16"},
                       {"AWS_ACCESS_KEY_ID", "id"}, {"AWS_SECRET_ACCESS_KEY", "secret"},
                       {"REST_USER", "u"},          {"REST_PASSWORD", "rp"}};
    const struct {
        const char* backend;
        Env env;
    } CASES[] = {
        {"LOCAL", {{"RESTIC_PASSWORD", "pw"}, {"RESTIC_PACK_SIZE", "16"}}},
        {"SFTP", {{"RESTIC_PASSWORD", "pw"}, {"RESTIC_PACK_SIZE", "16"}}},
        {"RCLONE", {{"RESTIC_PASSWORD", "pw"}, {"RESTIC_PACK_SIZE", "16"}}},
        {"S3",
         {{"RESTIC_PASSWORD", "pw"},
          {"RESTIC_PACK_SIZE", "16"},
          {"AWS_ACCESS_KEY_ID", "id"},
          {"AWS_SECRET_ACCESS_KEY", "secret"}}},
        {"REST",
         {{"RESTIC_PASSWORD", "pw"},
          {"RESTIC_PACK_SIZE", "16"},
          {"RESTIC_REST_USERNAME", "u"},
          {"RESTIC_REST_PASSWORD", "rp"}}},
    };
    for (const auto& c : CASES) {
        Json repo = base;
        repo["REPO_BACKEND"] = c.backend;
        EXPECT_EQ(tool_environment(repo), c.env) << c.backend;
    }
}

TEST(ToolEnvironment, PackSizeMustBeText) {
    const Json repo = {
        {"RESTIC_PASSWORD", "pw"}, {"RESTIC_PACK_SIZE", 16}, {"REPO_BACKEND", "LOCAL"}};
    try {
        tool_environment(repo);
        FAIL();
    } catch (const base::ConfigError& e) {
        EXPECT_STREQ(e.what(), "RESTIC_PACK_SIZE is not a text");
    }
}

// A location with a password goes to restic in its environment, where only the
// program's own account can read it; the argument lists then name no repository.
TEST(RepositoryOptions, ALocationWithAPasswordIsHandedOverInTheEnvironment) {
    const struct {
        const char* url;
        std::optional<std::string> password;
    } CASES[] = {
        {"/srv/restic", std::nullopt},
        {"sftp:backup@nas:/srv/restic", std::nullopt},
        {"sftp://backup@nas:22//srv/restic", std::nullopt},
        {"rclone:remote:path", std::nullopt},
        {"rest:https://host:8000/", std::nullopt},
        {"rest:https://eva@host:8000/", std::nullopt},  // a user alone is no secret
        {"rest:https://eva:@host/", std::nullopt},
        {"rest:https://eva:geheim@host:8000/", "geheim"},
        {"rest:https://eva:ge:h@im@host/repo", "ge:h@im"},
        {"s3:https://key:secret@host/bucket", "secret"},
        {"s3:https://host/bucket@2024", std::nullopt},  // an @ in the path names no user
    };
    const Json repo_base = {{"RESTIC_PASSWORD", "pw"},
                            {"RESTIC_PACK_SIZE", "16"},
                            {"REPO_BACKEND", "LOCAL"},
                            {"FILES_TO_BACKUP", "/a"},
                            {"EXCLUDE_FILES", ""}};
    for (const auto& c : CASES) {
        EXPECT_EQ(url_password(c.url), c.password) << c.url;
        Json repo = repo_base;
        repo["REPO_URL"] = c.url;
        const auto env = tool_environment(repo);
        const auto unlock = unlock_command(Os::Linux, repo);
        const auto backup = backup_command(Os::Linux, repo);
        if (c.password) {
            EXPECT_EQ(env.at("RESTIC_REPOSITORY"), c.url);
            EXPECT_EQ(unlock, (Args{"./merrowfen_linux_64", "unlock"}));
            EXPECT_EQ(backup, (Args{"./merrowfen_linux_64", "backup", "--compression", "max",
                                    "--json", "--", "/a"}));
        } else {
            EXPECT_FALSE(env.contains("RESTIC_REPOSITORY")) << c.url;
            EXPECT_EQ(unlock, (Args{"./merrowfen_linux_64", "-r", c.url, "unlock"}));
            EXPECT_EQ(Args(backup.begin() + 2, backup.begin() + 4), (Args{"-r", c.url}));
        }
    }
}

TEST(ToolPaths, PerPlatform) {
    EXPECT_EQ(tool_paths(Os::Linux)->unlock, "./merrowfen_linux_64");
    EXPECT_EQ(tool_paths(Os::Linux)->backup, "./merrowfen_linux_64");
    EXPECT_EQ(tool_paths(Os::Windows)->unlock, ".\\merrowfen_windows_64.exe");
    EXPECT_EQ(tool_paths(Os::Windows)->backup, ".\\merrowfen_windows_64");
    EXPECT_FALSE(tool_paths(Os::Mac));
    EXPECT_THROW(unlock_command(Os::Mac, Json{{"REPO_URL", "/r"}}), base::Error);
}

// Every byte of every match is blanked at once: a secret that holds another, one that
// overlaps another, and the password inside the location, raw and as restic decodes it.
TEST(BlankSecrets, EveryMatchWholeAtOnce) {
    const Env env = {{"RESTIC_PASSWORD", "XYZ"},
                     {"AWS_ACCESS_KEY_ID", "AKIAXYZ"},
                     {"AWS_SECRET_ACCESS_KEY", "wJalrAKIAXYZ9"},
                     {"RESTIC_PACK_SIZE", "16"},
                     {"RESTIC_REPOSITORY", "rest:https://eva:p%40ss@host/"}};
    const struct {
        const char* line;
        const char* blanked;
    } CASES[] = {
        {"key wJalrAKIAXYZ9 refused", "key *** refused"},
        {"id AKIAXYZ, pw XYZ", "id ***, pw ***"},
        {"XYZXYZ", "***"},
        {"pack 16", "pack 16"},  // not a secret
        {"Fatal: rest:https://eva:p%40ss@host/ refused p@ss",
         "Fatal: rest:https://eva:***@host/ refused ***"},
    };
    for (const auto& c : CASES) EXPECT_EQ(redacted({c.line}, env), Args{c.blanked}) << c.line;
    EXPECT_EQ(blank_secrets("abcd", {"bc", "cd"}, 100), "a***");  // overlapping matches
}

// A line is blanked before it is cut, and it was kept long enough for that: a password
// standing across the 4096th byte is not left half there.
TEST(BlankSecrets, ALongLineIsBlankedBeforeItIsCut) {
    const std::string password(40, 'S');
    const Env env = {{"RESTIC_PASSWORD", password}};
    const auto secrets = secrets_of(env);
    EXPECT_EQ(error_line_bytes_kept(secrets), MAX_ERROR_LINE_BYTES + 40);
    const std::string line = std::string(MAX_ERROR_LINE_BYTES - 10, 'x') + password + "tail";
    const auto out = redacted({line}, env).at(0);
    EXPECT_EQ(out, std::string(MAX_ERROR_LINE_BYTES - 10, 'x') + "***tail");
    EXPECT_EQ(out.find('S'), std::string::npos);
    // Cut at a character's start, never inside one.
    const std::string umlauts = std::string(MAX_ERROR_LINE_BYTES - 1, 'x') + "\xc3\xa4";
    EXPECT_EQ(blank_secrets(umlauts, {}, MAX_ERROR_LINE_BYTES).size(), MAX_ERROR_LINE_BYTES - 1);
}

}  // namespace
}  // namespace merrowfen::app
