// The commands around a backup, the monitoring pings and the integrity checks with Debian's
// restic on a real local repository, the failure mail through the SMTPS test server and
// the pings to a loopback HTTP server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "integration/backup_fixture.hpp"
#include "integration/restic_repo.hpp"
#include "integration/test_servers.hpp"

namespace merrowfen::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string PING_PATH = "/ping/7f3e-geheim-uuid";

struct AroundRunTest : ProgramFixture {
    const std::string password = "restic-geheim-7";
    std::filesystem::path repo = dir / "repo";
    std::filesystem::path data = dir / "data";
    std::filesystem::path status_file = dir / "merrowfen.prom";
    std::map<std::string, std::string> env = {{"RESTIC_CACHE_DIR", (dir / "cache").string()},
                                              {"MERROWFEN_STATUS_FILE", status_file.string()}};

    AroundRunTest() {
        install_tool("/usr/bin/restic");
        write_file(data / "brief.txt", "Sehr geehrte Damen und Herren\n");
        restic_init(repo.string(), restic_env(password, dir / "cache"));
    }

    Json record(Json extra = Json::object()) const {
        Json r = {{"REPO_NAME", "Lokal"},      {"REPO_BACKEND", "LOCAL"},
                  {"REPO_URL", repo.string()}, {"RESTIC_PASSWORD", password},
                  {"RESTIC_PACK_SIZE", "16"},  {"FILES_TO_BACKUP", data.string()},
                  {"EXCLUDE_FILES", ""},       {"BACKUP_INTERVAL", 600}};
        for (auto& [k, v] : extra.items()) r[k] = v;
        return r;
    }
    void configure(const Json& repo_record) {
        write_config(Json{{"LOG_LEVEL", "INFO"}, {"REPOSITORIES", {repo_record}}}.dump());
    }
    std::map<std::string, std::string> with_failure_mail(const SmtpServer& server) const {
        auto out = env;
        out.merge(server.settings());
        out.insert({"MERROWFEN_MAIL_ON_FAILURE", "1"});
        return out;
    }
    // Everything the program wrote where a person or a collector reads it.
    std::string everything_written(const ProgramRun& run) const {
        std::string all = run.out() + run.err();
        for (const auto& file : {dir / "backup.log", status_file})
            if (std::filesystem::exists(file)) all += read_file(file);
        return all;
    }
    static bool wait_for_requests(const PingServer& server, std::size_t n) {
        for (int i = 0; i < 1200 && server.requests().size() < n; ++i)
            std::this_thread::sleep_for(50ms);
        return server.requests().size() >= n;
    }
    static bool wait_for_text(const std::filesystem::path& file, const std::string& needle) {
        for (int i = 0; i < 1200; ++i) {
            if (std::filesystem::exists(file) && read_file(file).find(needle) != std::string::npos)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
};

// A dump made before the backup is in the snapshot; the command afterwards calls restic
// itself with the snapshot's id it was given; the monitor hears of the start and the success.
TEST_F(AroundRunTest, CommandsAndPingsAroundASuccessfulBackup) {
    PingServer pings;
    configure(record(
        {{"BEFORE_BACKUP",
          {"/bin/sh", "-c",
           R"(echo "$1 von $MERROWFEN_REPO_NAME" > "$2"; echo "gedumpt $RESTIC_PASSWORD")", "sh",
           "dump", (data / "dump.sql").string()}},
         {"AFTER_BACKUP",
          {"/bin/sh", "-c",
           R"(echo "[$MERROWFEN_EXIT_STATUS]" > after.txt; /usr/bin/restic cat snapshot "$MERROWFEN_SNAPSHOT_ID" >> after.txt && echo fertig)"}},
         {"ON_FAILURE", {"/bin/sh", "-c", "touch on_failure_ran"}},
         {"PING_URL", pings.url(PING_PATH)}}));
    auto run = start({}, env);
    ASSERT_TRUE(wait_for_requests(pings, 2)) << run->err();
    ASSERT_TRUE(run->wait_for_out("Nachher: fertig\n", 60s)) << run->out() << run->err();
    EXPECT_EQ(stop(*run), 0);

    EXPECT_THAT(run->out(), HasSubstr("Job: Lokal\nVorher: gedumpt ***\n"));
    EXPECT_THAT(restic_ls_latest(repo.string(), restic_env(password, dir / "cache")),
                HasSubstr("dump.sql"));
    const auto snapshots = restic_snapshots(repo.string(), restic_env(password, dir / "cache"));
    ASSERT_EQ(snapshots.size(), 1u);
    const std::string after = read_file(work / "after.txt");
    EXPECT_THAT(after, StartsWith("[0]\n"));
    EXPECT_THAT(after, HasSubstr(snapshots[0]["tree"].get<std::string>()));
    EXPECT_FALSE(std::filesystem::exists(work / "on_failure_ran"));

    const auto requests = pings.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], "POST " + PING_PATH + "/start \"\"");
    EXPECT_THAT(requests[1], StartsWith("POST " + PING_PATH + " \"Backupprozess beendet: {"));
    EXPECT_THAT(everything_written(*run), Not(HasSubstr("7f3e-geheim")));
    EXPECT_THAT(everything_written(*run), Not(HasSubstr(password)));
    EXPECT_THAT(read_file(status_file),
                HasSubstr("merrowfen_last_run_success{repository=\"Lokal\"} 1\n"));
}

// A command before the backup that fails or hangs: no backup, a failed run everywhere it
// is told, ON_FAILURE with what happened, the monitor told of the failure; a monitor that
// answers with an error is logged once, however often it fails.
TEST_F(AroundRunTest, AFailingOrHungCommandBeforeSkipsTheBackup) {
    const struct {
        const char* name;
        Json before;
        const char* error;  // the ERROR record's text, after "Backup von Lokal: "
    } CASES[] = {
        {"fails",
         {"/bin/sh", "-c", "echo kaputt; echo auf stderr >&2; exit 7"},
         "BEFORE_BACKUP (/bin/sh) fehlgeschlagen, Returncode 7; das Backup wurde "
         "übersprungen\n  kaputt\n  auf stderr\n"},
        {"hangs",
         {"/bin/sh", "-c", "echo hängt; sleep 600; echo nie"},
         "BEFORE_BACKUP (/bin/sh) nach 0.02 Minuten (HOOK_TIMEOUT) abgebrochen; das Backup "
         "wurde übersprungen\n  hängt\n"},
    };
    for (const auto& c : CASES) {
        SmtpServer server;
        PingServer pings(500);
        std::filesystem::remove(status_file);
        std::filesystem::remove(work / "failure.txt");
        configure(record(
            {{"BEFORE_BACKUP", c.before},
             {"HOOK_TIMEOUT", 0.02},
             {"ON_FAILURE",
              {"/bin/sh", "-c",
               R"(printf '%s|%s|%s|%s' "$MERROWFEN_FAILURE" "$MERROWFEN_EXIT_STATUS" "${MERROWFEN_SNAPSHOT_ID-ohne}" "$RESTIC_REPOSITORY" > failure.txt)"}},
             {"PING_URL", pings.url(PING_PATH)}}));
        auto run = start({}, with_failure_mail(server));
        ASSERT_TRUE(wait_for_requests(pings, 2)) << c.name << run->err();
        ASSERT_TRUE(wait_for_file(server.message_file(1), 60s)) << c.name << run->err();
        ASSERT_TRUE(wait_for_text(status_file, "merrowfen_last_run_success")) << c.name;
        EXPECT_EQ(stop(*run), 0) << c.name;

        EXPECT_THAT(run->err(), HasSubstr(std::string("ERROR:app:Backup von Lokal: ") + c.error))
            << c.name;
        EXPECT_TRUE(restic_snapshots(repo.string(), restic_env(password, dir / "cache")).empty())
            << c.name;
        const Json mail = Json::parse(read_file(server.message_file(1)));
        EXPECT_EQ(mail["subject"], "Backup fehlgeschlagen: Lokal") << c.name;
        EXPECT_THAT(mail["body"].get<std::string>(), HasSubstr("das Backup wurde übersprungen"))
            << c.name;
        const std::string failure = read_file(work / "failure.txt");
        EXPECT_THAT(failure, HasSubstr("das Backup wurde übersprungen||ohne|" + repo.string()))
            << c.name;
        const auto requests = pings.requests();
        ASSERT_EQ(requests.size(), 2u) << c.name;
        EXPECT_EQ(requests[0], "POST " + PING_PATH + "/start \"\"") << c.name;
        EXPECT_THAT(requests[1], StartsWith("POST " + PING_PATH + "/fail \"BEFORE_BACKUP"))
            << c.name;
        EXPECT_EQ(count(run->err(),
                        "ERROR:app:Monitoring-Ping für Lokal fehlgeschlagen: der Dienst "
                        "antwortete mit HTTP-Status 500"),
                  1)
            << c.name;
        const std::string status = read_file(status_file);
        EXPECT_THAT(status, HasSubstr("merrowfen_last_run_success{repository=\"Lokal\"} 0\n"));
        EXPECT_THAT(status, Not(HasSubstr("merrowfen_last_run_exit_status{")));
        EXPECT_THAT(everything_written(*run) + mail.dump(), Not(HasSubstr("7f3e-geheim")));
    }
}

// A check and the backup of one repository, both due at start: one after the other, both
// succeed. After a restart the check is not due again: its time was kept.
// restic fails (a wrong password): ON_FAILURE hears restic's status and the failure mail's
// words; AFTER_BACKUP does not run.
TEST_F(AroundRunTest, OnFailureAfterAFailedBackupGetsResticsStatus) {
    PingServer pings;
    configure(record(
        {{"RESTIC_PASSWORD", "nicht-es"},
         {"AFTER_BACKUP", {"/bin/sh", "-c", "touch after_ran"}},
         {"ON_FAILURE",
          {"/bin/sh", "-c",
           R"(printf '%s|%s' "$MERROWFEN_FAILURE" "$MERROWFEN_EXIT_STATUS" > failure.txt; echo gemeldet)"}},
         {"PING_URL", pings.url(PING_PATH)}}));
    auto run = start({}, env);
    ASSERT_TRUE(run->wait_for_out("Bei Fehler: gemeldet\n", 120s)) << run->err();
    ASSERT_TRUE(wait_for_requests(pings, 2)) << run->err();
    EXPECT_EQ(stop(*run), 0);
    EXPECT_EQ(read_file(work / "failure.txt"), "Backup ohne Zusammenfassung beendet|1");
    EXPECT_FALSE(std::filesystem::exists(work / "after_ran"));
    const auto requests = pings.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], "POST " + PING_PATH + "/start \"\"");
    EXPECT_THAT(requests[1],
                StartsWith("POST " + PING_PATH + "/fail \"Backup ohne Zusammenfassung"));
    EXPECT_THAT(requests[1], HasSubstr("wrong password"));
    EXPECT_THAT(requests[1], Not(HasSubstr("nicht-es")));
}

// A stop of the program while a command runs interrupts it and what it started, as it
// interrupts restic: the program ends at once, and no failure is reported.
TEST_F(AroundRunTest, AStopInterruptsARunningCommandAndWhatItStarted) {
    const std::string marker = "600.4711";
    configure(
        record({{"BEFORE_BACKUP", {"/bin/sh", "-c", "echo läuft; sleep " + marker + "; echo nie"}},
                {"ON_FAILURE", {"/bin/sh", "-c", "touch on_failure_ran"}}}));
    auto run = start({}, env);
    ASSERT_TRUE(run->wait_for_out("Vorher: läuft\n", 60s)) << run->err();
    EXPECT_EQ(stop(*run), 0);
    EXPECT_THAT(run->err(), Not(HasSubstr("ERROR:app:Backup von Lokal")));
    EXPECT_FALSE(std::filesystem::exists(work / "on_failure_ran"));
    // The shell's child got the interruption too.
    ProgramRun pgrep({"/usr/bin/pgrep", "-f", "sleep " + marker}, dir.path());
    EXPECT_EQ(pgrep.wait_exit(30s), 1) << pgrep.out();
    EXPECT_THAT(run->out(), Not(HasSubstr("Vorher: nie")));
}

TEST_F(AroundRunTest, ACheckBesideTheBackupAndItsTimeAcrossARestart) {
    configure(record({{"CHECK_INTERVAL", 600}, {"CHECK_READ_DATA_SUBSET", "1/2"}}));
    auto run = start({}, env);
    ASSERT_TRUE(run->wait_for_err("Backupprozess beendet", 120s)) << run->err();
    ASSERT_TRUE(run->wait_for_err("Prüfung von Lokal beendet", 120s)) << run->err();
    ASSERT_TRUE(wait_for_text(status_file, "merrowfen_last_check_success")) << run->err();
    ASSERT_TRUE(wait_for_text(status_file, "merrowfen_last_run_success")) << run->err();
    EXPECT_EQ(stop(*run), 0);
    EXPECT_THAT(run->err(), HasSubstr("INFO:app:Keine frühere Prüfung von Lokal bekannt; sie "
                                      "läuft jetzt.\n"));
    EXPECT_THAT(run->err(), HasSubstr("INFO:root:Prüfung von Lokal beendet: keine Fehler\n"));
    EXPECT_THAT(run->out(), HasSubstr("Prüfung: Lokal\n"));
    // Never at the same time: restic would have refused the second for the lock.
    EXPECT_THAT(run->out() + run->err(), Not(HasSubstr("already locked")));
    EXPECT_THAT(run->err(), Not(HasSubstr("ERROR:app:Backup von Lokal")));
    EXPECT_THAT(run->err(), Not(HasSubstr("ERROR:app:Prüfung")));
    const std::string status = read_file(status_file);
    EXPECT_THAT(status, HasSubstr("merrowfen_last_check_success{repository=\"Lokal\"} 1\n"));
    EXPECT_THAT(status, HasSubstr("merrowfen_last_run_success{repository=\"Lokal\"} 1\n"));
    EXPECT_THAT(status, HasSubstr("merrowfen_last_check_timestamp_seconds{repository=\"Lokal\"}"));
    ASSERT_TRUE(std::filesystem::exists(dir / "merrowfen-checks.json"));
    EXPECT_TRUE(Json::parse(read_file(dir / "merrowfen-checks.json")).contains("Lokal"));

    auto again = start({}, env);
    ASSERT_TRUE(again->wait_for_err("Backupprozess beendet", 120s)) << again->err();
    EXPECT_EQ(stop(*again), 0);
    EXPECT_THAT(again->out(), Not(HasSubstr("Prüfung: Lokal")));
    EXPECT_THAT(again->err(), Not(HasSubstr("Prüfung von Lokal")));
    EXPECT_THAT(again->err(), Not(HasSubstr("Keine frühere Prüfung")));
}

// A pack file damaged on purpose: a check that reads all data finds it, and says so in
// the log, by mail and in the status file.
TEST_F(AroundRunTest, ACheckReadingAllDataFindsADamagedPack) {
    run_checked({"/usr/bin/restic", "backup", "--repo", repo.string(), data.string()},
                restic_env(password, dir / "cache"));
    std::filesystem::path pack;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(repo / "data"))
        if (entry.is_regular_file()) pack = entry.path();
    ASSERT_FALSE(pack.empty());
    std::filesystem::permissions(pack, std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    {
        std::fstream file(pack, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(10);
        file.write("damaged!", 8);
    }
    SmtpServer server;
    // No backup comes first: its interval is long and it waits for the check's lock, but
    // what it does is not looked at here.
    configure(record({{"CHECK_INTERVAL", 600}, {"CHECK_READ_DATA_SUBSET", "100%"}}));
    auto run = start({}, with_failure_mail(server));
    ASSERT_TRUE(run->wait_for_err("Prüfung von Lokal fehlgeschlagen", 120s)) << run->err();
    ASSERT_TRUE(wait_for_text(status_file, "merrowfen_last_check_success")) << run->err();
    // The backup's report fails (no mail server for it) or its mail comes: wait for a
    // mail whose subject is the check's.
    std::optional<Json> check_mail;
    for (int i = 0; i < 1200 && !check_mail; ++i) {
        for (int n = 1; n <= 3; ++n) {
            if (!std::filesystem::exists(server.message_file(n))) continue;
            const Json mail = Json::parse(read_file(server.message_file(n)));
            if (mail["subject"] == "Prüfung fehlgeschlagen: Lokal") check_mail = mail;
        }
        if (!check_mail) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(stop(*run), 0);
    EXPECT_THAT(run->err(),
                HasSubstr("ERROR:app:Prüfung von Lokal fehlgeschlagen, Returncode 1\n  "));
    ASSERT_TRUE(check_mail) << run->err();
    EXPECT_THAT((*check_mail)["body"].get<std::string>(), HasSubstr("    Returncode: 1\n"));
    EXPECT_THAT(read_file(status_file),
                HasSubstr("merrowfen_last_check_success{repository=\"Lokal\"} 0\n"));
    EXPECT_THAT(everything_written(*run), Not(HasSubstr(password)));
}

}  // namespace
}  // namespace merrowfen::test
