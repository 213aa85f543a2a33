// What comes around a backup run, in the parts that need no program: the messages that
// refuse a record's commands, pings and checks, what a command is given and how its
// output and its end are read, where a ping goes, the check's command, when the first
// check is due and how its time is kept, and the check's lines in the status file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/check.hpp"
#include "app/hooks.hpp"
#include "app/pinger.hpp"
#include "app/status_file.hpp"
#include "base/error.hpp"
#include "helpers/log_capture.hpp"
#include "helpers/temp_dir.hpp"

namespace merrowfen::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

Json record(const char* changes = "{}") {
    Json repo = Json::parse(R"({"REPO_NAME": "Akten", "REPO_BACKEND": "LOCAL",
        "REPO_URL": "/srv/restic", "RESTIC_PASSWORD": "pw-geheim", "RESTIC_PACK_SIZE": "16",
        "FILES_TO_BACKUP": "/home/eva", "EXCLUDE_FILES": "", "BACKUP_INTERVAL": 60})");
    const Json changed = Json::parse(changes);
    for (const auto& [key, value] : changed.items()) repo[key] = value;
    return repo;
}

TEST(AroundRun, RefusalsNameTheKey) {
    const struct {
        const char* changes;
        const char* problem;
    } CASES[] = {
        {R"({"BEFORE_BACKUP": "dump"})", "BEFORE_BACKUP ist keine Liste von Texten"},
        {R"({"AFTER_BACKUP": [1]})", "AFTER_BACKUP ist keine Liste von Texten"},
        {R"({"ON_FAILURE": [""]})", "ON_FAILURE nennt kein Programm"},
        {R"({"ON_FAILURE": ["x.Cmd"]})", "ON_FAILURE nennt eine Batchdatei"},
        {R"({"HOOK_TIMEOUT": -1})", "HOOK_TIMEOUT ist keine Zahl von Minuten"},
        {R"({"PING_URL": "http://example.org/x"})", "PING_URL ist keine https-Adresse"},
        {R"({"CHECK_INTERVAL": true})", "CHECK_INTERVAL ist keine Zahl"},
        {R"({"CHECK_INTERVAL": 5, "CHECK_READ_DATA_SUBSET": "1/0"})",
         "CHECK_READ_DATA_SUBSET ist kein Anteil"},
        {R"({"CHECK_READ_DATA_SUBSET": "1/2"})", "CHECK_READ_DATA_SUBSET ohne CHECK_INTERVAL"},
    };
    for (const auto& c : CASES) {
        const Json repo = record(c.changes);
        std::string found;
        for (const auto& problem :
             {hooks_problem(repo), ping_url_problem(repo), check_problem(repo)})
            if (problem) found += *problem;
        EXPECT_THAT(found, HasSubstr(c.problem)) << c.changes;
        EXPECT_FALSE(validate_repo_config(repo)) << c.changes;
    }
    // The URL is a secret: the refusal never quotes it.
    EXPECT_THAT(*ping_url_problem(record(R"({"PING_URL": "http://example.org/uuid-77"})")),
                Not(HasSubstr("uuid-77")));
    EXPECT_TRUE(validate_repo_config(record()));
}

TEST(AroundRun, ACommandGetsResticsEnvironmentAndWhatTheRunCameTo) {
    HookRun run{.tool_env = {{"RESTIC_PASSWORD", "pw-geheim"}, {"RESTIC_PACK_SIZE", "16"}}};
    auto env = hook_environment(record(), run);
    EXPECT_EQ(env["RESTIC_REPOSITORY"], "/srv/restic");
    EXPECT_EQ(env["RESTIC_PASSWORD"], "pw-geheim");
    EXPECT_EQ(env["MERROWFEN_REPO_NAME"], "Akten");
    EXPECT_EQ(env["MERROWFEN_EXIT_STATUS"], "");
    EXPECT_FALSE(env.contains("MERROWFEN_SNAPSHOT_ID"));
    EXPECT_FALSE(env.contains("MERROWFEN_FAILURE"));
    run.exit_status = 3;
    run.snapshot_id = "1a2b3c";
    run.failure = "Backup mit Fehlern beendet";
    env = hook_environment(record(), run);
    EXPECT_EQ(env["MERROWFEN_EXIT_STATUS"], "3");
    EXPECT_EQ(env["MERROWFEN_SNAPSHOT_ID"], "1a2b3c");
    EXPECT_EQ(env["MERROWFEN_FAILURE"], "Backup mit Fehlern beendet");
    // A location with its password reaches restic only in the environment; so here.
    run.tool_env["RESTIC_REPOSITORY"] = "rest:https://eva:pw@host/";
    EXPECT_EQ(hook_environment(record(), run)["RESTIC_REPOSITORY"], "rest:https://eva:pw@host/");
}

TEST(AroundRun, ACommandsEndIsReadFromItsStatusItsTimeLimitAndItsStart) {
    const HookRun run{.tool_env = {{"RESTIC_PASSWORD", "pw-geheim"}, {"RESTIC_PACK_SIZE", "16"}}};
    const struct {
        const char* hook;
        std::optional<int> status;  // nullopt with `what`: not started
        const char* what;           // nullptr: a success
        std::vector<std::string> last_lines;
    } CASES[] = {
        {R"(["/bin/sh", "-c", "echo \"$MERROWFEN_REPO_NAME\" $RESTIC_PASSWORD"])", 0, nullptr, {}},
        {R"(["/bin/sh", "-c", "echo out $RESTIC_PASSWORD; echo err >&2; exit 4"])",
         4,
         "BEFORE_BACKUP (/bin/sh) fehlgeschlagen, Returncode 4",
         {"out ***", "err"}},
        {R"(["/bin/sh", "-c", "echo start; sleep 600"])",
         -2,
         "BEFORE_BACKUP (/bin/sh) nach 0.005 Minuten (HOOK_TIMEOUT) abgebrochen",
         {"start"}},
        {R"(["./no-such-dump"])",
         std::nullopt,
         "BEFORE_BACKUP (./no-such-dump) konnte nicht gestartet werden",
         {}},
    };
    for (const auto& c : CASES) {
        const Json repo = record(
            (R"({"HOOK_TIMEOUT": 0.005, "BEFORE_BACKUP": )" + std::string(c.hook) + "}").c_str());
        ASSERT_FALSE(hooks_problem(repo)) << c.hook;
        const auto failure = run_hook(repo, BEFORE_BACKUP, run);
        if (!c.what) {
            EXPECT_FALSE(failure) << c.hook;
            continue;
        }
        ASSERT_TRUE(failure) << c.hook;
        EXPECT_THAT(failure->what, HasSubstr(c.what));
        EXPECT_EQ(failure->status, c.status) << c.hook;
        EXPECT_EQ(failure->last_lines, c.last_lines) << c.hook;
    }
}

TEST(AroundRun, APingGoesToTheHealthchecksPaths) {
    EXPECT_EQ(ping_target("https://hc-ping.com/abc", Ping::Start), "https://hc-ping.com/abc/start");
    EXPECT_EQ(ping_target("https://hc-ping.com/abc/", Ping::Success), "https://hc-ping.com/abc");
    EXPECT_EQ(ping_target("http://127.0.0.1:81/p/abc", Ping::Failure),
              "http://127.0.0.1:81/p/abc/fail");
}

TEST(AroundRun, TheCheckCommandReadsTheAskedShareAfterTheRepositorysOptions) {
    EXPECT_THAT(check_command(Os::Linux, record(R"({"CHECK_INTERVAL": 60})")),
                ElementsAre("./merrowfen_linux_64", "check", "-r", "/srv/restic"));
    EXPECT_THAT(
        check_command(Os::Linux,
                      record(R"({"CHECK_INTERVAL": 60, "CHECK_READ_DATA_SUBSET": "5%"})")),
        ElementsAre("./merrowfen_linux_64", "check", "-r", "/srv/restic", "--read-data-subset=5%"));
    EXPECT_THROW(check_command(Os::Linux, record(R"({"CHECK_INTERVAL": 60,
                                                     "CHECK_READ_DATA_SUBSET": "-x"})")),
                 base::ConfigError);
}

TEST(AroundRun, TheLastCheckTimeIsKeptAndTheFirstCheckFollowsIt) {
    test::TempDir dir;
    const auto file = dir / "checks.json";
    const Json repo = record(R"({"CHECK_INTERVAL": 600})");
    const SystemTime now = std::chrono::system_clock::now();
    {
        test::LogCapture log;
        CheckTimes times(file);
        EXPECT_EQ(first_check_time(repo, times, now), now);
        EXPECT_THAT(log.text(), HasSubstr("Keine frühere Prüfung von Akten bekannt"));
        times.record("Akten", now - 60min);
    }
    const CheckTimes again(file);  // as after a restart
    ASSERT_TRUE(again.last("Akten"));
    EXPECT_LT(std::chrono::abs(*again.last("Akten") - (now - 60min)), 1ms);
    EXPECT_LT(std::chrono::abs(first_check_time(repo, again, now) - (now + 540min)), 1ms);
    // Overdue: at once. From the future (a clock set back): no later than an interval.
    EXPECT_EQ(first_check_time(record(R"({"CHECK_INTERVAL": 30})"), again, now), now);
    CheckTimes future(file);
    future.record("Akten", now + 5000min);
    EXPECT_LT(std::chrono::abs(first_check_time(repo, future, now) - (now + 600min)), 1ms);
    // A damaged file counts as no check, and says so.
    test::write_file(file, "{nicht json");
    test::LogCapture log;
    EXPECT_FALSE(CheckTimes(file).last("Akten"));
    EXPECT_THAT(log.text(), HasSubstr("nicht lesbar"));
}

TEST(AroundRun, TheStatusFileShowsChecksOnlyWhereThereAreSome) {
    std::map<std::string, RepositoryStatus> repositories;
    repositories["A"] = {{100.0, 112.5, 0, Json::parse(R"({"files_new":1,"data_added":2})")},
                         112.5};
    EXPECT_THAT(prometheus_text(repositories, "4.0"), Not(HasSubstr("check")));
    repositories["A"].last_check = CheckOutcome{200.0, true};
    repositories["B"].has_run = false;
    repositories["B"].last_check = CheckOutcome{300.0, false};
    const std::string text = prometheus_text(repositories, "4.0");
    EXPECT_THAT(text,
                HasSubstr("# TYPE merrowfen_last_check_timestamp_seconds gauge\n"
                          "merrowfen_last_check_timestamp_seconds{repository=\"A\"} 200.000\n"
                          "merrowfen_last_check_timestamp_seconds{repository=\"B\"} 300.000\n"));
    EXPECT_THAT(text, HasSubstr("merrowfen_last_check_success{repository=\"A\"} 1\n"
                                "merrowfen_last_check_success{repository=\"B\"} 0\n"));
    EXPECT_THAT(text, Not(HasSubstr("merrowfen_last_run_success{repository=\"B\"}")));
}

}  // namespace
}  // namespace merrowfen::app
