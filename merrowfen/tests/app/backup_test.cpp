#include "app/backup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/shell_words.hpp"
#include "base/text.hpp"

namespace merrowfen::app {
namespace {

using Args = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

Json repo_with(const std::string& files, const std::string& exclude) {
    return {{"REPO_URL", "/srv/repo"}, {"FILES_TO_BACKUP", files}, {"EXCLUDE_FILES", exclude}};
}

TEST(BackupCommand, PerPlatformWithTheExcludeArgument) {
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
        {Os::Linux, "'/home/my docs' /etc", "*.tmp", {"/home/my docs", "/etc", "--exclude=*.tmp"}},
        {Os::Windows,
         "'/home/my docs' /etc",
         "*.tmp",
         {"'/home/my", "docs'", "/etc", "--exclude=*.tmp"}},
        {Os::Linux, "/a", "", {"/a"}},  // an empty pattern gives no exclude argument
        {Os::Linux, "", "x y", {"--exclude=x y"}},
        {Os::Linux, "/a", "'q'", {"/a", "--exclude='q'"}},  // the pattern is passed as it is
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

TEST(ResticBinary, PerPlatform) {
    EXPECT_EQ(restic_binary(Os::Linux), "./merrowfen_linux_64");
    EXPECT_EQ(restic_binary(Os::Windows), ".\\merrowfen_windows_64.exe");
    EXPECT_EQ(restic_binary(Os::Mac), std::nullopt);
}

}  // namespace
}  // namespace merrowfen::app

namespace merrowfen::app {
namespace {

enum class Read { Skipped, Text, Message, Fails };

TEST(ReadToolMessage, OneLineAsTheRunReadsIt) {
    const std::string deep_valid =
        R"({"a":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    const std::string deep_invalid = std::string(100000, '[');
    const struct {
        std::string raw;
        Read result;
    } CASES[] = {
        {"  \t ", Read::Skipped},    {R"(  {"message_type":"status"}  )", Read::Message},
        {"Kein JSON {", Read::Text}, {deep_invalid, Read::Text},  // not JSON, however deep it looks
        {deep_valid, Read::Fails},  // valid, but too deep to echo safely
        {"42", Read::Fails},         {"\xff\xfe", Read::Fails},
    };
    for (const auto& c : CASES) {
        const auto label = c.raw.substr(0, 40);
        if (c.result == Read::Fails) {
            EXPECT_THROW(read_tool_message(c.raw), base::Error) << label;
            continue;
        }
        const auto line = read_tool_message(c.raw);
        EXPECT_EQ(line.has_value(), c.result != Read::Skipped) << label;
        if (!line) continue;
        EXPECT_EQ(line->text, std::string(base::trim(c.raw))) << label;
        EXPECT_EQ(line->message.has_value(), c.result == Read::Message) << label;
    }
}

}  // namespace
}  // namespace merrowfen::app
