// The backup run on the real binary with fake_restic standing in for restic, for what
// real restic cannot be made to do on demand: chosen output, exit status and signals.
#include <fcntl.h>
#include <unistd.h>

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/installation.hpp"
#include "integration/backup_fixture.hpp"
#include "integration/test_servers.hpp"

namespace merrowfen::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using BackupFakeTest = FakeResticFixture;

TEST_F(BackupFakeTest, UnlockThenBackupWithTheExactArgumentLists) {
    configure(
        {repo("R", {{"FILES_TO_BACKUP", "'/data/my docs' /etc"}, {"EXCLUDE_FILES", "*.tmp"}})});
    write_file(transcript, "");
    auto run = start({}, env);
    ASSERT_TRUE(run->wait_for_err("ohne Zusammenfassung beendet"));
    EXPECT_EQ(stop(*run), 0);
    const auto c = calls();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0]["argv"], Json::parse(R"(["./merrowfen_linux_64", "-r", "/srv/R", "unlock"])"));
    EXPECT_EQ(c[1]["argv"],
              Json::parse(R"(["./merrowfen_linux_64", "backup", "-r", "/srv/R", "--compression",
                                           "max", "--json", "--exclude=*.tmp", "--", "/data/my docs", "/etc"])"));
    EXPECT_EQ(c[0]["env"]["RESTIC_PASSWORD"], "pw-R");
    EXPECT_EQ(c[1]["env"]["RESTIC_PACK_SIZE"], "16");
}

TEST_F(BackupFakeTest, LineLoopEchoesSkipsAndReportsEverySummary) {
    configure({repo("R")});
    write_file(transcript, std::string("\n   \t \r\n") +
                               "not json at all  \r\n"
                               "{\"message_type\":\"status\",\"percent_done\":0.5}\r" +
                               SUMMARY +
                               "\n"
                               "{\"b\":1,\"a\":[true,null]}\n" +
                               SUMMARY);  // the last line has no end
    env["FAKE_RESTIC_EXIT"] = "3";
    auto run = start({}, env);
    ASSERT_TRUE(run->wait_for_err("Konnte Mail nicht senden", 60s, 2));
    EXPECT_EQ(stop(*run), 0);

    const std::string summary_echo = std::string("Typ: summary Daten: ") + SUMMARY;
    EXPECT_THAT(
        echoed(*run),
        ElementsAre("Job: R", "Kein gültiges JSON: not json at all",
                    R"(Typ: status Daten: {"message_type":"status","percent_done":0.5})",
                    summary_echo, R"(Typ: null Daten: {"b":1,"a":[true,null]})", summary_echo));
    EXPECT_EQ(count(run->err(), std::string("INFO:root:Backupprozess beendet: ") + SUMMARY + "\n"),
              2);
    // No mail settings here: each report fails to send, naming the setting, and the run goes on.
    EXPECT_EQ(count(run->err(), "ERROR:app:Konnte Mail nicht senden\n"), 2);
    EXPECT_THAT(run->err(), HasSubstr("MERROWFEN_SMTP_SERVER"));
    EXPECT_THAT(run->err(), Not(HasSubstr("ohne Zusammenfassung")));
    EXPECT_THAT(run->err(), Not(HasSubstr("Job Backup")));
}

TEST_F(BackupFakeTest, OutputThatEndsTheRunWithAFailure) {
    const struct {
        std::string transcript;
        const char* reason;
    } CASES[] = {
        {"{\"message_type\":\"status\"}\n42\n" + std::string(SUMMARY) + "\n",
         "JSON but not an object"},
        {"\"just text\"\n", "JSON but not an object"},
        {"{\"message_type\":\"status\",\"x\":\"\xff\xfe\"}\n", "not valid UTF-8"},
    };
    for (const auto& c : CASES) {
        configure({repo("R")});
        write_file(transcript, c.transcript);
        auto run = start({}, env);
        ASSERT_TRUE(run->wait_for_err("ERROR:scheduler:Job Backup R fehlgeschlagen")) << run->err();
        EXPECT_EQ(stop(*run), 0);
        EXPECT_THAT(run->err(), HasSubstr(c.reason));
        EXPECT_THAT(run->err(), Not(HasSubstr("Backupprozess beendet")));
        EXPECT_THAT(run->err(), Not(HasSubstr("Konnte Mail")));
    }
}

TEST_F(BackupFakeTest, RunWithoutSummaryIsLoggedWithStatusAndTheToolsLastErrorLines) {
    configure({repo("R")});
    write_file(transcript, "{\"message_type\":\"status\"}\n");
    env["FAKE_RESTIC_STDERR"] = "Fatal: unable to open repository at /srv/R\nwrong password pw-R\n";
    env["FAKE_RESTIC_SIGNAL"] = "9";
    auto run = start({}, env);
    ASSERT_TRUE(run->wait_for_err("ohne Zusammenfassung"));
    EXPECT_EQ(stop(*run), 0);
    EXPECT_THAT(run->err(),
                HasSubstr("ERROR:app:Backup von R ohne Zusammenfassung beendet, Returncode -9\n"
                          "  Fatal: unable to open repository at /srv/R\n"
                          "  wrong password ***\n"));
    EXPECT_THAT(run->err() + run->out(), Not(HasSubstr("pw-R")));
}

TEST_F(BackupFakeTest, EachRepositorysToolSeesOnlyItsOwnValues) {
    // Both runs start together and overlap; the S3 record comes first.
    configure(
        {repo("S", {{"REPO_BACKEND", "S3"},
                    {"AWS_ACCESS_KEY_ID", "id-S"},
                    {"AWS_SECRET_ACCESS_KEY", "secret-S"}}),
         repo("L"),
         repo("T", {{"REPO_BACKEND", "REST"}, {"REST_USER", "u-T"}, {"REST_PASSWORD", "rest-T"}})});
    write_file(transcript, SUMMARY);
    env["FAKE_RESTIC_SLEEP_MS"] = "300";
    auto run = start({}, env);
    ASSERT_TRUE(run->wait_for_err("Backupprozess beendet", 60s, 3));
    EXPECT_EQ(stop(*run), 0);

    std::map<std::string, Json> env_by_call;
    for (const auto& call : calls()) {
        const auto& argv = call["argv"];
        const std::string url = argv[1] == "backup" ? argv[3] : argv[2];
        env_by_call[url + (argv[1] == "backup" ? " backup" : " unlock")] = call["env"];
    }
    ASSERT_EQ(env_by_call.size(), 6u);
    for (const char* kind : {" unlock", " backup"}) {
        const Json& s = env_by_call.at(std::string("/srv/S") + kind);
        const Json& l = env_by_call.at(std::string("/srv/L") + kind);
        const Json& t = env_by_call.at(std::string("/srv/T") + kind);
        EXPECT_EQ(s["RESTIC_PASSWORD"], "pw-S");
        EXPECT_EQ(s["AWS_ACCESS_KEY_ID"], "id-S");
        EXPECT_EQ(s["AWS_SECRET_ACCESS_KEY"], "secret-S");
        EXPECT_EQ(l["RESTIC_PASSWORD"], "pw-L");
        EXPECT_TRUE(l["AWS_ACCESS_KEY_ID"].is_null());
        EXPECT_TRUE(l["AWS_SECRET_ACCESS_KEY"].is_null());
        EXPECT_TRUE(l["RESTIC_REST_PASSWORD"].is_null());
        EXPECT_EQ(t["RESTIC_PASSWORD"], "pw-T");
        EXPECT_EQ(t["RESTIC_REST_USERNAME"], "u-T");
        EXPECT_EQ(t["RESTIC_REST_PASSWORD"], "rest-T");
        EXPECT_TRUE(t["AWS_ACCESS_KEY_ID"].is_null());
    }
    for (const char* secret : {"pw-S", "pw-L", "secret-S", "rest-T"})
        EXPECT_THAT(run->err() + run->out() + read_file(dir / "backup.log"), Not(HasSubstr(secret)))
            << secret;
}

TEST_F(BackupFakeTest, FailuresBeforeAndAfterTheUnlock) {
    Json without_exclude = repo("R");
    without_exclude.erase("EXCLUDE_FILES");
    const struct {
        Json record;
        bool unlocked;
        const char* reason;
    } CASES[] = {
        {without_exclude, true, "missing key EXCLUDE_FILES"},
        {repo("R", {{"FILES_TO_BACKUP", "'/data/open"}}), true, "single quote left open"},
        {repo("R", {{"RESTIC_PACK_SIZE", 16}}), false, "RESTIC_PACK_SIZE is not a text"},
        {repo("R", {{"REPO_URL", nullptr}}), false, "REPO_URL is not a text"},
    };
    for (const auto& c : CASES) {
        std::filesystem::remove(record_file);
        configure({c.record});
        auto run = start({}, env);
        ASSERT_TRUE(run->wait_for_err("ERROR:scheduler:Job Backup R fehlgeschlagen")) << c.reason;
        EXPECT_EQ(stop(*run), 0);
        EXPECT_THAT(echoed(*run), ElementsAre("Job: R")) << c.reason;
        EXPECT_THAT(run->err(), HasSubstr(c.reason));
        const auto made = calls();
        ASSERT_EQ(made.size(), c.unlocked ? 1u : 0u) << c.reason;
        if (c.unlocked) {
            EXPECT_EQ(made[0]["argv"][3], "unlock");
        }
    }
}

TEST_F(BackupFakeTest, MissingToolFailsTheRunAtTheUnlock) {
    std::filesystem::remove(work / "merrowfen_linux_64");
    configure({repo("R")});
    auto run = start({}, env);
    ASSERT_TRUE(run->wait_for_err("ERROR:scheduler:Job Backup R fehlgeschlagen"));
    EXPECT_EQ(stop(*run), 0);
    EXPECT_THAT(run->err(),
                HasSubstr("could not start ./merrowfen_linux_64: No such file or directory"));
}

TEST_F(BackupFakeTest, StopInterruptsARunningToolAndThatIsNoError) {
    // The stop comes while the unlock runs, and while the backup runs.
    const struct {
        const char* variable;
        std::size_t calls_started;
        const char* reason;
    } CASES[] = {
        {"FAKE_RESTIC_UNLOCK_SLEEP_MS", 1, "not starting ./merrowfen_linux_64"},
        {"FAKE_RESTIC_SLEEP_MS", 2, "Backup von R beendet, Returncode -2"},
    };
    for (const auto& c : CASES) {
        std::filesystem::remove(record_file);
        configure({repo("R")});
        write_file(transcript, SUMMARY);
        auto run_env = env;
        run_env[c.variable] = "60000";
        auto run = start({}, run_env);
        ASSERT_TRUE(wait_for_calls(c.calls_started)) << c.variable << run->err();
        EXPECT_EQ(stop(*run), 0) << c.variable;
        // The tool ended by our SIGINT, long before its minute was up, and was waited for.
        const std::string err = run->err();
        EXPECT_EQ(count(err,
                        "INFO:scheduler:Job Backup R durch das Beenden des Programms "
                        "abgebrochen: "),
                  1)
            << c.variable << "\n"
            << err;
        EXPECT_THAT(err, HasSubstr(c.reason)) << c.variable;
        EXPECT_THAT(err, Not(HasSubstr("ERROR:scheduler"))) << c.variable;
        EXPECT_THAT(err, Not(HasSubstr("ohne Zusammenfassung"))) << c.variable;
        EXPECT_EQ(calls().size(), c.calls_started) << c.variable;
    }
}

TEST_F(BackupFakeTest, TheInstallationsSettingsNeverReachTheTool) {
    configure({repo("R")});
    write_file(transcript, SUMMARY);
    std::map<std::string, std::string> SETTINGS = {
        {"MERROWFEN_SMTP_SERVER", "127.0.0.1:1"},
        {"MERROWFEN_SMTP_SENDER", "backup@merrowfen.test"},
        {"MERROWFEN_SMTP_DESTINATION", "admin@merrowfen.test"},
        {"MERROWFEN_SMTP_USERNAME", "mailer"},
        {"MERROWFEN_SMTP_PASSWORD", "mail-geheim-7"},
        {"MERROWFEN_SMTP_PASSWORD_FILE", (dir / "no-such-file").string()},
        {"MERROWFEN_CA_FILE", (dir / "no-such-ca.pem").string()},
        {"MERROWFEN_UPDATE_HOST", "127.0.0.1:1"},
        {"MERROWFEN_STATUS_FILE", (dir / "status.prom").string()},
        {"MERROWFEN_SERVICE_UNIT", "merrowfen-test.service"},
    };
    // Every other setting of the installation too, whatever it is: each is kept from the
    // tool, and a new one is covered the day it is added to the list.
    for (const char* name : app::INSTALLATION_VARIABLES) SETTINGS.try_emplace(name, "1");
    std::string names = "RESTIC_PASSWORD,SITE_NOTE";
    for (const auto& [name, value] : SETTINGS) {
        env[name] = value;
        names += "," + name;
    }
    env["SITE_NOTE"] = "inherited as before";
    env["FAKE_RESTIC_ECHO_ENV"] = names;
    auto run = start({}, env);
    ASSERT_TRUE(run->wait_for_err("Konnte Mail nicht senden")) << run->err();
    EXPECT_EQ(stop(*run), 0);

    const auto made = calls();
    ASSERT_EQ(made.size(), 2u);  // the unlock and the backup
    for (const auto& call : made) {
        EXPECT_EQ(call["env"]["RESTIC_PASSWORD"], "pw-R");
        EXPECT_EQ(call["env"]["SITE_NOTE"], "inherited as before");
        for (const auto& [name, value] : SETTINGS)
            EXPECT_TRUE(call["env"][name].is_null()) << name << " reached " << call["argv"].dump();
    }
}

TEST_F(BackupFakeTest, ClosedStandardOutputIsReportedOnceAndTheBackupsGoOn) {
    configure({repo("R")});
    write_file(transcript, std::string(SUMMARY) + "\n{\"message_type\":\"after\"}\n");
    // As `merrowfen | tee log` after tee has gone: a pipe nobody reads.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    ProgramRun run({merrowfen_binary()}, work, env, {}, fds[1]);
    ::close(fds[1]);
    ASSERT_TRUE(run.wait_for_err("INFO:root:Backupprozess beendet")) << run.err();
    ASSERT_TRUE(run.wait_for_err("Konnte Mail nicht senden")) << run.err();
    EXPECT_TRUE(run.running());
    EXPECT_EQ(stop(run), 0) << run.err();
    EXPECT_EQ(count(run.err(), "ERROR:app:Standardausgabe nicht mehr beschreibbar (Broken pipe)"),
              1)
        << run.err();
    EXPECT_EQ(calls().size(), 2u);
}

}  // namespace
}  // namespace merrowfen::test

namespace merrowfen::test {
namespace {

// Retention thins out old snapshots only after a backup that fully succeeded; a forget
// that fails is an ERROR with restic's words, its secrets blanked.
TEST_F(BackupFakeTest, ForgetRunsOnlyAfterAFullySuccessfulBackup) {
    const struct {
        const char* name;
        const char* transcript;
        const char* exit_status;
        bool forgets;
    } CASES[] = {
        {"summary, status 0", SUMMARY, "0", true},
        {"summary, status 3", SUMMARY, "3", false},
        {"no summary", "{\"message_type\":\"status\"}", "1", false},
    };
    // The status file is written when the whole run, forget included, has ended.
    const auto status_file = dir / "status.prom";
    env["MERROWFEN_STATUS_FILE"] = status_file.string();
    for (const auto& c : CASES) {
        std::filesystem::remove(record_file);
        std::filesystem::remove(status_file);
        configure({repo("R", {{"FORGET_POLICY", {{"daily", 7}, {"within", "1y"}}}})});
        write_file(transcript, std::string(c.transcript) + "\n");
        env["FAKE_RESTIC_EXIT"] = c.exit_status;
        auto run = start({}, env);
        ASSERT_TRUE(wait_for_file(status_file, 60s)) << c.name << run->err();
        EXPECT_EQ(stop(*run), 0) << c.name;
        const auto made = calls();
        ASSERT_EQ(made.size(), c.forgets ? 3u : 2u) << c.name << run->err();
        if (c.forgets) {
            EXPECT_EQ(made[2]["argv"],
                      Json::parse(R"(["./merrowfen_linux_64", "forget", "-r", "/srv/R", "--prune",
                                      "--json", "--keep-daily", "7", "--keep-within", "1y"])"))
                << c.name;
            EXPECT_EQ(made[2]["env"]["RESTIC_PASSWORD"], "pw-R") << c.name;
            EXPECT_THAT(run->out(), HasSubstr("\nAufräumen: []\n")) << c.name;
            EXPECT_THAT(run->err(),
                        HasSubstr("INFO:root:Aufräumen von R beendet: 0 Snapshots behalten, "
                                  "0 entfernt\n"))
                << c.name;
        }
    }
}

TEST_F(BackupFakeTest, AFailedForgetIsAnErrorWithResticsWordsAndTheBackupsGoOn) {
    configure({repo("R", {{"FORGET_POLICY", {{"last", 3}}}})});
    write_file(transcript, std::string(SUMMARY) + "\n");
    env["FAKE_RESTIC_FORGET_EXIT"] = "1";
    env["FAKE_RESTIC_FORGET_STDERR"] = "Fatal: unable to open repository with pw-R\n";
    auto run = start({}, env);
    ASSERT_TRUE(run->wait_for_err("fehlgeschlagen, Returncode 1", 60s)) << run->err();
    EXPECT_EQ(stop(*run), 0);
    EXPECT_THAT(run->err(), HasSubstr("ERROR:app:Aufräumen (forget) von R fehlgeschlagen, "
                                      "Returncode 1\n  Fatal: unable to open repository with "
                                      "***\n"));
    EXPECT_THAT(run->err(), Not(HasSubstr("pw-R")));
    EXPECT_THAT(run->err(), Not(HasSubstr("ERROR:scheduler")));
}

TEST_F(BackupFakeTest, APolicyResticCannotApplyMakesTheRecordInvalid) {
    configure({repo("R", {{"FORGET_POLICY", {{"daily", "sieben"}}}}), repo("S")});
    write_file(transcript, "");
    auto run = start({}, env);
    ASSERT_TRUE(run->wait_for_err("Füge Repo S zum Scheduler hinzu.")) << run->err();
    EXPECT_EQ(stop(*run), 0);
    EXPECT_THAT(run->err(), HasSubstr("ERROR:app:FORGET_POLICY.daily ist keine ganze Zahl ab 1\n"
                                      "ERROR:app:Repo R hat ungültige Konfiguration.\n"));
}

}  // namespace
}  // namespace merrowfen::test

namespace merrowfen::test {
namespace {

// With a limit of two, four repositories due at once: two backups run, the other two
// start only when those end.
TEST_F(BackupFakeTest, AtMostTheLimitOfBackupsRunAtOnce) {
    configure({repo("A"), repo("B"), repo("C"), repo("D")});
    write_file(transcript, std::string(SUMMARY) + "\n");
    const auto release = dir / "release";
    env["FAKE_RESTIC_WAIT_FOR"] = release.string();
    env["MERROWFEN_MAX_PARALLEL_BACKUPS"] = "2";
    auto run = start({}, env);
    ASSERT_TRUE(wait_for_calls(4)) << run->err();  // two unlocks, two hanging backups
    // A third backup would have started by now if nothing held it back.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(calls().size(), 4u) << run->err();
    write_file(release, "");
    ASSERT_TRUE(wait_for_calls(8)) << run->err();
    ASSERT_TRUE(run->wait_for_err("Backupprozess beendet", 60s, 4)) << run->err();
    EXPECT_EQ(stop(*run), 0);
    std::set<std::string> repositories;
    for (const auto& call : calls())
        if (call["argv"][1] == "-r") repositories.insert(call["argv"][2]);  // the unlocks
    EXPECT_EQ(repositories, (std::set<std::string>{"/srv/A", "/srv/B", "/srv/C", "/srv/D"}));
}

}  // namespace
}  // namespace merrowfen::test
