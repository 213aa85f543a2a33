// A restic that hangs (in the unlock before a backup or a check, or in the backup) is
// bounded by the record's RUN_TIMEOUT: interrupted as a stop
// interrupts it, reported as a failed run (ERROR, failure mail, status file), and the
// next run starts at its time. Without RUN_TIMEOUT nothing is cut short.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/backup_fixture.hpp"
#include "integration/test_servers.hpp"

namespace merrowfen::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct RunTimeoutTest : FakeResticFixture {
    RunTimeoutTest() {
        write_file(transcript, std::string(SUMMARY) + "\n");
        env["FAKE_RESTIC_SLEEP_MS"] = "600000";  // hangs far beyond every limit here
        env["MERROWFEN_STATUS_FILE"] = (dir / "merrowfen.prom").string();
    }
};

TEST_F(RunTimeoutTest, AHungBackupIsInterruptedReportedAndTheNextRunStartsOnTime) {
    SmtpServer server;
    for (const auto& [name, value] : server.settings()) env[name] = value;
    env["MERROWFEN_MAIL_ON_FAILURE"] = "1";
    // A run every 6 seconds, each cut short after 1.2.
    configure({repo("Zeit", {{"RUN_TIMEOUT", 0.02}, {"BACKUP_INTERVAL", 0.1}})});
    auto run = start({}, env);
    const std::string cut =
        "ERROR:app:Backup von Zeit nach RUN_TIMEOUT von 0.02 Minuten "
        "abgebrochen, Returncode -2\n";
    ASSERT_TRUE(run->wait_for_err(cut, 60s)) << run->err();
    ASSERT_TRUE(wait_for_file(server.message_file(1), 60s)) << run->err();
    ASSERT_TRUE(run->wait_for_err(cut, 60s, 2)) << run->err();
    EXPECT_EQ(stop(*run), 0);

    const Json mail = Json::parse(read_file(server.message_file(1)));
    EXPECT_THAT(mail["body"].get<std::string>(), HasSubstr("RUN_TIMEOUT")) << mail.dump();
    EXPECT_GE(count(run->out(), "Job: Zeit\n"), 2) << run->out();
    EXPECT_THAT(read_file(dir / "merrowfen.prom"),
                HasSubstr("merrowfen_last_run_success{repository=\"Zeit\"} 0"));
    EXPECT_THAT(run->err(), Not(HasSubstr("Job Backup Zeit fehlgeschlagen")));
}

// The unlock before a backup and before a check is one of the run's commands too: a
// restic that hangs there is cut as the backup would be, and nothing after it starts.
TEST_F(RunTimeoutTest, AHungUnlockIsInterruptedReportedAndTheNextRunStartsOnTime) {
    SmtpServer server;
    for (const auto& [name, value] : server.settings()) env[name] = value;
    env["MERROWFEN_MAIL_ON_FAILURE"] = "1";
    env.erase("FAKE_RESTIC_SLEEP_MS");
    env["FAKE_RESTIC_UNLOCK_SLEEP_MS"] = "600000";
    configure(
        {repo("Zeit", {{"RUN_TIMEOUT", 0.02}, {"BACKUP_INTERVAL", 0.1}, {"CHECK_INTERVAL", 600}})});
    auto run = start({}, env);
    const std::string cut =
        "ERROR:app:Unlock von Zeit nach RUN_TIMEOUT von 0.02 Minuten abgebrochen, "
        "Returncode -2; das Backup wurde übersprungen\n";
    const std::string check_cut =
        "ERROR:app:Prüfung von Zeit: Unlock vor der Prüfung nach RUN_TIMEOUT von 0.02 Minuten "
        "abgebrochen, Returncode -2\n";
    ASSERT_TRUE(run->wait_for_err(cut, 60s)) << run->err();
    ASSERT_TRUE(run->wait_for_err(check_cut, 60s)) << run->err();
    ASSERT_TRUE(wait_for_file(server.message_file(2), 60s)) << run->err();
    ASSERT_TRUE(run->wait_for_err(cut, 60s, 2)) << run->err();
    EXPECT_EQ(stop(*run), 0);

    for (const auto& call : calls()) {
        const auto argv = call["argv"].dump();
        EXPECT_THAT(argv, HasSubstr("\"unlock\""));
        EXPECT_THAT(argv, Not(HasSubstr("\"backup\"")));
        EXPECT_THAT(argv, Not(HasSubstr("\"check\"")));
    }
    std::string bodies;
    for (int n = 1; n <= 2; ++n)
        bodies += Json::parse(read_file(server.message_file(n)))["body"].get<std::string>();
    EXPECT_THAT(bodies, HasSubstr("Unlock nach RUN_TIMEOUT")) << bodies;
    EXPECT_THAT(bodies, HasSubstr("Unlock vor der Prüfung nach RUN_TIMEOUT")) << bodies;
    const std::string status = read_file(dir / "merrowfen.prom");
    EXPECT_THAT(status, HasSubstr("merrowfen_last_run_success{repository=\"Zeit\"} 0"));
    EXPECT_THAT(status, HasSubstr("merrowfen_last_check_success{repository=\"Zeit\"} 0"));
    EXPECT_THAT(run->err(), Not(HasSubstr("Job Backup Zeit fehlgeschlagen")));
    EXPECT_THAT(run->err(), Not(HasSubstr("Job Prüfung Zeit fehlgeschlagen")));
}

TEST_F(RunTimeoutTest, WithoutRunTimeoutARunIsNotCutShortAndABadValueLeavesTheRecordOut) {
    env["FAKE_RESTIC_SLEEP_MS"] = "3000";
    configure({repo("Ohne"), repo("Falsch", {{"RUN_TIMEOUT", 0}}),
               repo("Text", {{"RUN_TIMEOUT", "90"}})});
    auto run = start({}, env);
    ASSERT_TRUE(run->wait_for_out("Typ: summary", 60s)) << run->out() << run->err();
    EXPECT_EQ(stop(*run), 0);
    EXPECT_THAT(run->err(), Not(HasSubstr("RUN_TIMEOUT von")));
    EXPECT_EQ(count(run->err(),
                    "ERROR:app:RUN_TIMEOUT muss eine Zahl von Minuten größer als 0 "
                    "sein.\n"),
              2);
    EXPECT_THAT(run->err(), HasSubstr("ERROR:app:Repo Falsch hat ungültige Konfiguration."));
    EXPECT_THAT(run->err(), HasSubstr("ERROR:app:Repo Text hat ungültige Konfiguration."));
}

}  // namespace
}  // namespace merrowfen::test
