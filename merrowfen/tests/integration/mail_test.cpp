// The report mail as a real SMTP server with implicit TLS received it, and every way
// sending can fail: each is logged and the run goes on.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/backup_fixture.hpp"
#include "integration/test_servers.hpp"

namespace merrowfen::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

struct MailTest : FakeResticFixture {
    MailTest() {
        configure({repo("Büro")});
        // A line after the summary shows that the run goes on after the mail.
        write_file(transcript, std::string(SUMMARY) + "\n{\"message_type\":\"after\"}\n");
        env["FAKE_RESTIC_EXIT"] = "3";
    }
    void use(const SmtpServer& server, bool trust = true) {
        env["MERROWFEN_SMTP_SERVER"] = "127.0.0.1:" + std::to_string(server.port);
        env["MERROWFEN_SMTP_SENDER"] = "backup@merrowfen.test";
        env["MERROWFEN_SMTP_DESTINATION"] = "admin@merrowfen.test";
        env["MERROWFEN_SMTP_USERNAME"] = server.user;
        env["MERROWFEN_SMTP_PASSWORD"] = server.password;
        if (trust) {
            env["MERROWFEN_CA_FILE"] = server.ca_file().string();
        } else {
            env.erase("MERROWFEN_CA_FILE");
        }
    }
};

TEST_F(MailTest, ReportAsTheServerReceivedIt) {
    SmtpServer server;
    use(server);
    auto run = start({}, env);
    ASSERT_TRUE(wait_for_file(server.message_file(1), 60s)) << run->err();
    ASSERT_TRUE(run->wait_for_out("Typ: after"));
    EXPECT_EQ(stop(*run), 0);

    const Json mail = Json::parse(read_file(server.message_file(1)));
    EXPECT_EQ(mail["mail_from"], "backup@merrowfen.test");
    EXPECT_EQ(mail["rcpt_tos"], Json::array({"admin@merrowfen.test"}));
    EXPECT_EQ(
        mail["header_names"],
        Json::parse(
            R"(["Content-Type", "MIME-Version", "Content-Transfer-Encoding", "Subject", "From"])"));
    EXPECT_EQ(mail["content_type"], "text/plain; charset=\"utf-8\"");
    EXPECT_EQ(mail["subject"], "Backupreport Büro");
    const std::string version_line = "    Software Version: " BUILD_VERSION "\n";
    EXPECT_EQ(mail["body"], version_line +
                                "    Snapshot ID: 1a2b3c4d\n"
                                "\n"
                                "    Returncode: 3\n"
                                "\n"
                                "    Dateien hinzugefüt: 5\n"
                                "    Dateien verändert: 2\n"
                                "    Neue Verzeichnisse: 1\n"
                                "    Veränderte Verzeichnisse: 3\n"
                                "    Backupdauer: 12 s\n"
                                "    ");
    EXPECT_THAT(run->err(), Not(HasSubstr("Konnte Mail nicht senden")));
    EXPECT_THAT(run->err() + run->out() + read_file(dir / "backup.log"),
                Not(HasSubstr(server.password)));
}

TEST_F(MailTest, TwoSummariesGiveTwoReports) {
    SmtpServer server;
    use(server);
    write_file(transcript, std::string(SUMMARY) + "\n" + SUMMARY + "\n");
    auto run = start({}, env);
    ASSERT_TRUE(wait_for_file(server.message_file(2), 60s)) << run->err();
    EXPECT_EQ(stop(*run), 0);
    EXPECT_FALSE(std::filesystem::exists(server.message_file(3)));
}

TEST_F(MailTest, EveryFailureIsLoggedAndTheRunGoesOn) {
    const struct {
        const char* name;
        const char* mode;
        bool trust;
        bool wrong_password;
        bool refused;
        const char* reason;
    } CASES[] = {
        {"connection refused", "accept", true, false, true, "Couldn't connect"},
        {"certificate not trusted", "accept", false, false, false, "SSL peer certificate"},
        {"wrong password", "accept", true, true, false, "Login denied"},
        {"message rejected", "reject", true, false, false, "Weird server reply"},
        {"server never answers", "silent", true, false, false, "Timeout"},
    };
    for (const auto& c : CASES) {
        SmtpServer server(c.mode);
        use(server, c.trust);
        if (c.wrong_password) env["MERROWFEN_SMTP_PASSWORD"] = "falsch";
        std::optional<BoundPort> refusing;  // bound, never listening: connections are refused
        if (c.refused) {
            server.process.reset();
            refusing = bind_loopback_port();
            env["MERROWFEN_SMTP_SERVER"] = "127.0.0.1:" + std::to_string(refusing->port);
        }
        auto run = start({}, env);
        EXPECT_TRUE(run->wait_for_err("ERROR:app:Konnte Mail nicht senden\n", 120s)) << c.name;
        ASSERT_TRUE(run->wait_for_out("Typ: after")) << c.name;
        EXPECT_EQ(stop(*run), 0) << c.name;
        EXPECT_THAT(run->err(), HasSubstr(c.reason)) << c.name << "\n" << run->err();
        EXPECT_THAT(run->err(), Not(HasSubstr("Job Backup"))) << c.name;
        EXPECT_THAT(run->err() + run->out(), Not(HasSubstr(server.password))) << c.name;
        EXPECT_FALSE(std::filesystem::exists(server.message_file(1))) << c.name;
    }
}

// libcurl sends QUIT only as it closes a connection and ignores what comes back; a QUIT
// that gets no answer must still be seen, though the server has taken the mail.
TEST_F(MailTest, AQuitWithoutAnAnswerAfterTheMailWasTakenIsLogged) {
    SmtpServer server("drop-quit");
    use(server);
    auto run = start({}, env);
    ASSERT_TRUE(run->wait_for_err("ERROR:app:Konnte Mail nicht senden\n", 120s)) << run->err();
    ASSERT_TRUE(run->wait_for_out("Typ: after"));
    EXPECT_EQ(stop(*run), 0);
    EXPECT_TRUE(std::filesystem::exists(server.message_file(1))) << run->err();
    EXPECT_EQ(read_file(server.quit_file()), "QUIT\n");
    EXPECT_THAT(run->err(), HasSubstr("SMTP QUIT to 127.0.0.1:")) << run->err();
    EXPECT_THAT(run->err() + run->out(), Not(HasSubstr(server.password)));
}

// With MERROWFEN_MAIL_ON_FAILURE=1 every way a run fails sends one mail naming the
// repository, what happened, the exit status and restic's last error lines (secrets
// blanked); restic's 3 comes with a summary, so its report goes out first as always.
TEST_F(MailTest, FailureMailsWhenTheInstallationAsksForThem) {
    const struct {
        const char* name;
        const char* transcript;  // the backup call's standard output
        const char* exit_status;
        bool tool_installed;
        int report_mails;
        const char* what;
        const char* status_line;
    } CASES[] = {
        {"no summary", "{\"message_type\":\"status\"}\n", "1", true, 0,
         "    Fehler: Backup ohne Zusammenfassung beendet\n", "    Returncode: 1\n"},
        {"summary with status 3", SUMMARY, "3", true, 1,
         "    Fehler: Backup mit Fehlern beendet (Returncode 3); der Bericht wurde verschickt\n",
         "    Returncode: 3\n"},
        {"tool missing", "", "0", false, 0,
         "    Fehler: Backup-Job fehlgeschlagen: could not start ./merrowfen_linux_64: No such "
         "file or directory\n",
         "    Returncode: -\n"},
    };
    for (const auto& c : CASES) {
        SmtpServer server;
        use(server);
        env["MERROWFEN_MAIL_ON_FAILURE"] = "1";
        env["FAKE_RESTIC_EXIT"] = c.exit_status;
        env["FAKE_RESTIC_STDERR"] = "Fatal: wrong password pw-Büro\n";
        write_file(transcript, c.transcript);
        std::filesystem::remove(work / "merrowfen_linux_64");
        if (c.tool_installed) install_tool(FAKE_RESTIC_BINARY);
        auto run = start({}, env);
        const int failure = c.report_mails + 1;
        ASSERT_TRUE(wait_for_file(server.message_file(failure), 60s)) << c.name << run->err();
        EXPECT_EQ(stop(*run), 0) << c.name;
        EXPECT_FALSE(std::filesystem::exists(server.message_file(failure + 1))) << c.name;
        if (c.report_mails == 1) {
            EXPECT_EQ(Json::parse(read_file(server.message_file(1)))["subject"],
                      "Backupreport Büro")
                << c.name;
        }
        const Json mail = Json::parse(read_file(server.message_file(failure)));
        EXPECT_EQ(mail["subject"], "Backup fehlgeschlagen: Büro") << c.name;
        const std::string body = mail["body"];
        EXPECT_THAT(body, HasSubstr("    Repository: Büro\n")) << c.name;
        EXPECT_THAT(body, HasSubstr(c.what)) << c.name << body;
        EXPECT_THAT(body, HasSubstr(c.status_line)) << c.name << body;
        if (c.tool_installed) {
            EXPECT_THAT(body, HasSubstr("    Fatal: wrong password ***\n")) << c.name << body;
        }
        EXPECT_THAT(body, Not(HasSubstr("pw-Büro"))) << c.name;
    }
}

// A password in the repository's location is in no argument list, where every local
// account can read it (ps, /proc/PID/cmdline), and restic's error lines lose it, and
// every other secret, whole: one that holds another, and one that stands where a long
// line is cut.
TEST_F(MailTest, ALocationsPasswordIsInNoArgumentListAndBlankedInLogAndMail) {
    const std::string url = "rest:https://eva:url-Geheimnis@127.0.0.1:9/";
    const std::string long_key = "wJalrXUtnFEMIK7MDENGbPxRfiCYEXAMPLEKEY";
    configure({repo("Büro", {{"REPO_BACKEND", "S3"},
                             {"REPO_URL", url},
                             {"AWS_ACCESS_KEY_ID", "EXAMPLEKEY"},
                             {"AWS_SECRET_ACCESS_KEY", long_key}})});
    SmtpServer server;
    use(server);
    env["MERROWFEN_MAIL_ON_FAILURE"] = "1";
    env["FAKE_RESTIC_EXIT"] = "1";
    env["FAKE_RESTIC_ECHO_ENV"] += ",RESTIC_REPOSITORY";
    const std::string cut_line = std::string(4090, 'x') + long_key + "\n";
    env["FAKE_RESTIC_STDERR"] = "Fatal: " + url + " refused key " + long_key + "\n" + cut_line;
    const auto go = dir / "go";
    env["FAKE_RESTIC_WAIT_FOR"] = go.string();
    write_file(transcript, "{\"message_type\":\"status\"}\n");
    auto run = start({}, env);
    ASSERT_TRUE(wait_for_calls(2)) << run->err();
    // What another account sees of every process while restic runs.
    const std::string seen = run_checked({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                          "--clear-groups", "/bin/ps", "-eo", "args"});
    EXPECT_THAT(seen, HasSubstr("merrowfen_linux_64 backup")) << seen;
    EXPECT_THAT(seen, Not(HasSubstr("Geheimnis"))) << seen;
    write_file(go, "");
    ASSERT_TRUE(wait_for_file(server.message_file(1), 60s)) << run->err();
    EXPECT_EQ(stop(*run), 0);

    const auto made = calls();
    ASSERT_EQ(made.size(), 2u);
    for (const auto& call : made) {
        EXPECT_EQ(call["env"]["RESTIC_REPOSITORY"], url);
        for (const auto& word : call["argv"])
            EXPECT_EQ(word.get<std::string>().find("Geheimnis"), std::string::npos);
    }
    const std::string body = Json::parse(read_file(server.message_file(1)))["body"];
    const std::string log = run->err() + read_file(dir / "backup.log");
    for (const std::string& text : {body, log}) {
        EXPECT_THAT(text, HasSubstr("Fatal: rest:https://eva:***@127.0.0.1:9/ refused key ***"))
            << text.substr(0, 2000);
        for (const char* part : {"Geheimnis", "wJalr", "EXAMPLEKEY", "YEXAMPLE"})
            EXPECT_THAT(text, Not(HasSubstr(part))) << part;
    }
    EXPECT_THAT(log, HasSubstr(std::string(4090, 'x') + "***")) << "the cut line, blanked";
}

TEST_F(MailTest, NoFailureMailUnlessTheInstallationAsksForIt) {
    SmtpServer server;
    use(server);
    env["FAKE_RESTIC_EXIT"] = "1";
    write_file(transcript, "{\"message_type\":\"status\"}\n");
    auto run = start({}, env);
    ASSERT_TRUE(run->wait_for_err("ohne Zusammenfassung beendet", 60s)) << run->err();
    EXPECT_EQ(stop(*run), 0);
    EXPECT_FALSE(std::filesystem::exists(server.message_file(1)));
}

}  // namespace
}  // namespace merrowfen::test

namespace merrowfen::test {
namespace {

// A run that hangs past the limit raises the alarm while it still goes: one ERROR, one
// mail, the status file; when the run then succeeds the alarm is cleared.
TEST_F(MailTest, AHungRunRaisesTheOverdueAlarmAndItsSuccessClearsIt) {
    SmtpServer server;
    use(server);
    const auto status_file = dir / "merrowfen.prom";
    env["MERROWFEN_MAIL_ON_FAILURE"] = "1";
    env["MERROWFEN_OVERDUE_MINUTES"] = "0.05";  // three seconds
    env["MERROWFEN_STATUS_FILE"] = status_file.string();
    env["FAKE_RESTIC_EXIT"] = "0";
    write_file(transcript, std::string(SUMMARY) + "\n");
    // The backup call waits for this file, so the run hangs until the test lets it go.
    const auto release = dir / "release";
    env["FAKE_RESTIC_WAIT_FOR"] = release.string();
    auto run = start({}, env);

    ASSERT_TRUE(wait_for_file(server.message_file(1), 60s)) << run->err();
    const Json alarm = Json::parse(read_file(server.message_file(1)));
    EXPECT_EQ(alarm["subject"], "Backup überfällig: Büro");
    EXPECT_THAT(alarm["body"].get<std::string>(),
                HasSubstr("    Fehler: Backup überfällig: seit "));
    EXPECT_THAT(alarm["body"].get<std::string>(), HasSubstr("kein erfolgreicher Lauf (Grenze "));
    EXPECT_THAT(run->err(), HasSubstr("ERROR:app:Backup von Büro überfällig: seit "));
    ASSERT_TRUE(wait_for_file(status_file, 10s));
    EXPECT_THAT(read_file(status_file),
                HasSubstr("merrowfen_backup_overdue{repository=\"Büro\"} 1\n"));
    EXPECT_THAT(read_file(status_file), Not(HasSubstr("merrowfen_last_run_timestamp_seconds{")));

    write_file(release, "");
    ASSERT_TRUE(run->wait_for_err("die Überfällig-Meldung ist aufgehoben.", 60s)) << run->err();
    ASSERT_TRUE(wait_for_file(server.message_file(2), 60s)) << run->err();
    EXPECT_EQ(Json::parse(read_file(server.message_file(2)))["subject"], "Backupreport Büro");
    EXPECT_EQ(stop(*run), 0);
    EXPECT_FALSE(std::filesystem::exists(server.message_file(3)));
    EXPECT_EQ(count(run->err(), "überfällig: seit"), 1) << run->err();
    const std::string status = read_file(status_file);
    EXPECT_THAT(status, HasSubstr("merrowfen_backup_overdue{repository=\"Büro\"} 0\n"));
    EXPECT_THAT(status, HasSubstr("merrowfen_last_run_success{repository=\"Büro\"} 1\n"));
}

}  // namespace
}  // namespace merrowfen::test
