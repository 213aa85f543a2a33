// A real backup with Debian's restic into a LOCAL repository: the snapshot exists and
// holds exactly the configured paths minus the excluded pattern.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/backup_fixture.hpp"
#include "integration/restic_repo.hpp"
#include "integration/test_servers.hpp"

namespace merrowfen::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct ResticTest : ProgramFixture {
    const std::string password = "restic-geheim-7";
    std::filesystem::path repo = dir / "repo";
    std::filesystem::path data = dir / "data";
    std::map<std::string, std::string> env = {{"RESTIC_CACHE_DIR", (dir / "cache").string()}};

    ResticTest() {
        install_tool("/usr/bin/restic");
        write_file(data / "my docs" / "brief.txt", "Sehr geehrte Damen und Herren\n");
        write_file(data / "other" / "keep.txt", "keep\n");
        write_file(data / "other" / "scratch.tmp", "skip\n");
        write_file(data / "unlisted" / "never.txt", "not configured\n");
        restic_init(repo.string(), restic_env(password, dir / "cache"));
    }
};

TEST_F(ResticTest, RealBackupCreatesTheSnapshotWithTheConfiguredPaths) {
    const Json record = {
        {"REPO_NAME", "Lokal"},
        {"REPO_BACKEND", "LOCAL"},
        {"REPO_URL", repo.string()},
        {"RESTIC_PASSWORD", password},
        {"RESTIC_PACK_SIZE", "16"},
        {"FILES_TO_BACKUP", "'" + (data / "my docs").string() + "' " + (data / "other").string()},
        {"EXCLUDE_FILES", "*.tmp"},
        {"BACKUP_INTERVAL", 600}};
    write_config(Json{{"LOG_LEVEL", "DEBUG"}, {"REPOSITORIES", {record}}}.dump());
    auto run = start({}, env);
    ASSERT_TRUE(run->wait_for_err("Konnte Mail nicht senden", 120s)) << run->err();
    EXPECT_EQ(stop(*run), 0);

    EXPECT_THAT(run->out(), HasSubstr("Job: Lokal\n"));
    EXPECT_THAT(run->out(), HasSubstr("Typ: summary Daten: {\"message_type\":\"summary\""));
    EXPECT_THAT(run->out(), Not(HasSubstr("Kein gültiges JSON")));
    EXPECT_THAT(run->err(),
                HasSubstr("INFO:root:Backupprozess beendet: {\"message_type\":\"summary\""));

    const auto snapshots = restic_snapshots(repo.string(), restic_env(password, dir / "cache"));
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0]["paths"],
              nlohmann::json::array({(data / "my docs").string(), (data / "other").string()}));
    const std::string files = restic_ls_latest(repo.string(), restic_env(password, dir / "cache"));
    EXPECT_THAT(files, HasSubstr("brief.txt"));
    EXPECT_THAT(files, HasSubstr("keep.txt"));
    EXPECT_THAT(files, Not(HasSubstr("scratch.tmp")));
    EXPECT_THAT(files, Not(HasSubstr("never.txt")));
    EXPECT_THAT(run->out() + run->err() + read_file(dir / "backup.log"), Not(HasSubstr(password)));
}

// With the failure mail asked for, the administrator hears of it too, and restic's own
// words arrive in the mail.
TEST_F(ResticTest, WrongPasswordIsNeverSilent) {
    const Json record = {{"REPO_NAME", "Falsch"},     {"REPO_BACKEND", "LOCAL"},
                         {"REPO_URL", repo.string()}, {"RESTIC_PASSWORD", "nicht-es"},
                         {"RESTIC_PACK_SIZE", "16"},  {"FILES_TO_BACKUP", data.string()},
                         {"EXCLUDE_FILES", ""},       {"BACKUP_INTERVAL", 600}};
    write_config(Json{{"LOG_LEVEL", "INFO"}, {"REPOSITORIES", {record}}}.dump());
    SmtpServer server;
    auto mail_env = env;
    mail_env.insert({{"MERROWFEN_MAIL_ON_FAILURE", "1"},
                     {"MERROWFEN_SMTP_SERVER", "127.0.0.1:" + std::to_string(server.port)},
                     {"MERROWFEN_SMTP_SENDER", "backup@merrowfen.test"},
                     {"MERROWFEN_SMTP_DESTINATION", "admin@merrowfen.test"},
                     {"MERROWFEN_SMTP_USERNAME", server.user},
                     {"MERROWFEN_SMTP_PASSWORD", server.password},
                     {"MERROWFEN_CA_FILE", server.ca_file().string()}});
    auto run = start({}, mail_env);
    ASSERT_TRUE(run->wait_for_err("ohne Zusammenfassung beendet", 120s)) << run->err();
    ASSERT_TRUE(wait_for_file(server.message_file(1), 60s)) << run->err();
    EXPECT_EQ(stop(*run), 0);
    EXPECT_THAT(
        run->err(),
        HasSubstr("ERROR:app:Backup von Falsch ohne Zusammenfassung beendet, Returncode 1\n"));
    EXPECT_THAT(run->err(), HasSubstr("wrong password"));
    const Json mail = Json::parse(read_file(server.message_file(1)));
    EXPECT_EQ(mail["subject"], "Backup fehlgeschlagen: Falsch");
    EXPECT_THAT(mail["body"].get<std::string>(), HasSubstr("    Returncode: 1\n"));
    EXPECT_THAT(mail["body"].get<std::string>(), HasSubstr("wrong password"));
    EXPECT_THAT(mail["body"].get<std::string>(), Not(HasSubstr("nicht-es")));
}

}  // namespace
}  // namespace merrowfen::test
