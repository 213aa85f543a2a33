// A real backup with Debian's restic into a LOCAL repository: the snapshot exists and
// holds exactly the configured paths minus the excluded pattern.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <set>
#include <thread>

#include "app/tool_line.hpp"
#include "base/error.hpp"
#include "base/process.hpp"
#include "integration/backup_fixture.hpp"
#include "integration/restic_repo.hpp"
#include "integration/test_servers.hpp"

namespace merrowfen::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each test gets its own data tree and an initialised LOCAL repository at dir / "repo". Only some
// data directories get configured, so "unlisted" and "scratch.tmp" exist to prove what a backup
// leaves out.
struct ResticTest : ProgramFixture {
    // restic_init in the constructor and every record meant to succeed share this password. Tests
    // also search the program's output and log for it to check it never leaks.
    const std::string password = "restic-geheim-7";
    std::filesystem::path repo = dir / "repo";
    std::filesystem::path data = dir / "data";
    // The direct restic calls in these tests use the same dir / "cache" through restic_env, so
    // nothing writes a cache outside the test directory.
    std::map<std::string, std::string> env = {{"RESTIC_CACHE_DIR", (dir / "cache").string()}};

    // The environment with the failure mail asked for, sent to `server`.
    std::map<std::string, std::string> with_failure_mail(const SmtpServer& server) const {
        // This copies env, so the fixture's own map stays as it was for later tests.
        // std::map::merge moves only keys that out lacks, so a key env already holds keeps its
        // value.
        auto out = env;
        out.merge(server.settings());
        // insert likewise leaves an existing MERROWFEN_MAIL_ON_FAILURE untouched.
        out.insert({"MERROWFEN_MAIL_ON_FAILURE", "1"});
        return out;
    }

    // The tool is installed and the files are written before the repository is initialised, so
    // every test starts with an empty repository holding no snapshots.
    ResticTest() {
        install_tool("/usr/bin/restic");
        // The directory name contains a space, which the first test quotes inside FILES_TO_BACKUP.
        write_file(data / "my docs" / "brief.txt", "Sehr geehrte Damen und Herren\n");
        write_file(data / "other" / "keep.txt", "keep\n");
        write_file(data / "other" / "scratch.tmp", "skip\n");
        write_file(data / "unlisted" / "never.txt", "not configured\n");
        restic_init(repo.string(), restic_env(password, dir / "cache"));
    }
};

TEST_F(ResticTest, RealBackupCreatesTheSnapshotWithTheConfiguredPaths) {
    // FILES_TO_BACKUP holds two paths: the first in single quotes because of its space, the second
    // bare. The snapshot check below expects exactly these two, whole.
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
    // This waits up to 120 s for that text on standard error before stopping the program. On
    // timeout, the assertion prints the whole of standard error.
    ASSERT_TRUE(run->wait_for_err("Konnte Mail nicht senden", 120s)) << run->err();
    EXPECT_EQ(stop(*run), 0);

    EXPECT_THAT(run->out(), HasSubstr("Job: Lokal\n"));
    // The summary line is echoed with its type and raw JSON. "Kein gültiges JSON" must not appear,
    // so no line the tool printed failed to parse.
    EXPECT_THAT(run->out(), HasSubstr("Typ: summary Daten: {\"message_type\":\"summary\""));
    EXPECT_THAT(run->out(), Not(HasSubstr("Kein gültiges JSON")));
    EXPECT_THAT(run->err(),
                HasSubstr("INFO:root:Backupprozess beendet: {\"message_type\":\"summary\""));

    // Snapshots are read straight from the repository with restic, independent of anything the
    // program printed.
    const auto snapshots = restic_snapshots(repo.string(), restic_env(password, dir / "cache"));
    ASSERT_EQ(snapshots.size(), 1u);
    // The paths must match in this order, so the quoting kept "my docs" as one path and "unlisted"
    // was never added.
    EXPECT_EQ(snapshots[0]["paths"],
              nlohmann::json::array({(data / "my docs").string(), (data / "other").string()}));
    const std::string files = restic_ls_latest(repo.string(), restic_env(password, dir / "cache"));
    EXPECT_THAT(files, HasSubstr("brief.txt"));
    EXPECT_THAT(files, HasSubstr("keep.txt"));
    // scratch.tmp lies inside a configured directory but matches the "*.tmp" exclude. never.txt
    // lies in a directory that was not configured.
    EXPECT_THAT(files, Not(HasSubstr("scratch.tmp")));
    EXPECT_THAT(files, Not(HasSubstr("never.txt")));
    // The password must not appear on standard output, on standard error or in backup.log.
    EXPECT_THAT(run->out() + run->err() + read_file(dir / "backup.log"), Not(HasSubstr(password)));
}

// With the failure mail asked for, the administrator hears of it too, and restic's own
// words arrive in the mail.
TEST_F(ResticTest, WrongPasswordIsNeverSilent) {
    // The record points at the real repository with a wrong password, so restic itself refuses and
    // exits with 1.
    const Json record = {{"REPO_NAME", "Falsch"},     {"REPO_BACKEND", "LOCAL"},
                         {"REPO_URL", repo.string()}, {"RESTIC_PASSWORD", "nicht-es"},
                         {"RESTIC_PACK_SIZE", "16"},  {"FILES_TO_BACKUP", data.string()},
                         {"EXCLUDE_FILES", ""},       {"BACKUP_INTERVAL", 600}};
    write_config(Json{{"LOG_LEVEL", "INFO"}, {"REPOSITORIES", {record}}}.dump());
    SmtpServer server;
    auto run = start({}, with_failure_mail(server));
    ASSERT_TRUE(run->wait_for_err("ohne Zusammenfassung beendet", 120s)) << run->err();
    // The mail is awaited separately, since it can arrive after the error line has been logged.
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
    // The wrong password itself must not be copied into the mail.
    EXPECT_THAT(mail["body"].get<std::string>(), Not(HasSubstr("nicht-es")));
}

// The status file for monitoring after a real run that succeeds and one that fails, read
// back with the Prometheus client's own parser: the values are restic's.
TEST_F(ResticTest, StatusFileShowsEveryRepositorysLastRunForMonitoring) {
    // The two records share one repository and differ only in name and password. One run therefore
    // succeeds and one fails.
    auto record = [&](const char* name, const std::string& pw) {
        return Json{{"REPO_NAME", name},         {"REPO_BACKEND", "LOCAL"},
                    {"REPO_URL", repo.string()}, {"RESTIC_PASSWORD", pw},
                    {"RESTIC_PACK_SIZE", "16"},  {"FILES_TO_BACKUP", data.string()},
                    {"EXCLUDE_FILES", ""},       {"BACKUP_INTERVAL", 600}};
    };
    write_config(Json{{"LOG_LEVEL", "INFO"},
                      {"REPOSITORIES", {record("Gut", password), record("Falsch", "nicht-es")}}}
                     .dump());
    auto status_env = env;
    status_env["MERROWFEN_STATUS_FILE"] = (dir / "merrowfen.prom").string();
    // This is taken before start, so every timestamp the run writes must be at least this value.
    const double before = static_cast<double>(std::time(nullptr));
    auto run = start({}, status_env);
    ASSERT_TRUE(run->wait_for_err("Backupprozess beendet", 120s)) << run->err();
    ASSERT_TRUE(run->wait_for_err("ohne Zusammenfassung beendet", 120s)) << run->err();
    // The file is written after the run's last log record; wait for both repositories.
    Json parsed;
    // The loop polls for up to 600 × 100 ms = 60 s. It re-parses the file each time it exists and
    // stops only once both repositories appear. If time runs out, parsed keeps the last result,
    // and the expectations below fail.
    for (int i = 0; i < 600; ++i) {
        if (std::filesystem::exists(dir / "merrowfen.prom")) {
            parsed = Json::parse(
                run_checked({"/usr/bin/python3", TEST_HELPERS_DIR "/parse_prometheus.py",
                             (dir / "merrowfen.prom").string()}));
            // The names are matched with their quotes, so that "Gut" is found only as a whole JSON
            // string.
            if (count(parsed.dump(), "\"Falsch\"") > 0 && count(parsed.dump(), "\"Gut\"") > 0)
                break;
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(stop(*run), 0);
    const std::string out = run->out();
    // The summary object is cut from standard output. It starts at the first
    // '{"message_type":"summary"' and ends at the next line feed after the first '"summary"'. For
    // example, a start at 100 and a line feed at 400 give substr(100, 300).
    const Json summary = Json::parse(out.substr(
        out.find("{\"message_type\":\"summary\""),
        out.find('\n', out.find("\"summary\"")) - out.find("{\"message_type\":\"summary\"")));

    std::map<std::string, std::map<std::string, double>> values;  // metric -> repository -> value
    for (const auto& sample : parsed["samples"]) {
        // Samples are keyed by their repository label. Without one, the version label is used;
        // without either, the key is the empty string.
        const std::string key = sample["labels"].contains("repository")
                                    ? sample["labels"]["repository"].get<std::string>()
                                    : sample["labels"].value("version", std::string());
        values[sample["name"]][key] = sample["value"];
    }
    // merrowfen_info carries the build version as a label and the value 1.
    EXPECT_EQ(values["merrowfen_info"][BUILD_VERSION], 1);
    EXPECT_EQ(parsed["families"]["merrowfen_last_run_success"]["type"], "gauge");
    EXPECT_EQ(values["merrowfen_last_run_success"]["Gut"], 1);
    EXPECT_EQ(values["merrowfen_last_run_exit_status"]["Gut"], 0);
    // These values are compared with restic's own summary fields: files_new and data_added.
    EXPECT_EQ(values["merrowfen_last_run_files_added"]["Gut"], summary["files_new"].get<double>());
    EXPECT_EQ(values["merrowfen_last_run_bytes_added"]["Gut"], summary["data_added"].get<double>());
    EXPECT_GE(values["merrowfen_last_success_timestamp_seconds"]["Gut"], before);
    EXPECT_GT(values["merrowfen_last_run_duration_seconds"]["Gut"], 0);
    EXPECT_EQ(values["merrowfen_last_run_success"]["Falsch"], 0);
    EXPECT_EQ(values["merrowfen_last_run_exit_status"]["Falsch"], 1);  // restic: wrong password
    EXPECT_GE(values["merrowfen_last_run_timestamp_seconds"]["Falsch"], before);
    // The failed run must write no success timestamp and no files-added value for its repository.
    EXPECT_FALSE(values["merrowfen_last_success_timestamp_seconds"].contains("Falsch"));
    EXPECT_FALSE(values["merrowfen_last_run_files_added"].contains("Falsch"));
}

// A repository that is gone (a disk not mounted, a path deleted) and a tool that is
// missing: each run brings the failure mail and its entry in the status file.
TEST_F(ResticTest, AVanishedRepositoryOrAMissingToolIsNeverSilent) {
    const struct {
        const char* name;
        bool tool_installed;
        const char* what;
        const char* exit_status_line;  // in the status file; nullptr: absent
    } CASES[] = {
        {"repository gone", true, "    Fehler: Backup ohne Zusammenfassung beendet\n",
         "merrowfen_last_run_exit_status{repository=\"Weg\"} 1\n"},
        {"tool missing", false, "    Fehler: Backup-Job fehlgeschlagen: could not start", nullptr},
    };
    // Both cases run in one fixture directory. So the tool, the status file and the mail server
    // are reset at the start of each case, and nothing left over from the first case can satisfy
    // the second's waits.
    for (const auto& c : CASES) {
        const Json record = {{"REPO_NAME", "Weg"},
                             {"REPO_BACKEND", "LOCAL"},
                             {"REPO_URL", (dir / "not-mounted" / "restic").string()},
                             {"RESTIC_PASSWORD", password},
                             {"RESTIC_PACK_SIZE", "16"},
                             {"FILES_TO_BACKUP", data.string()},
                             {"EXCLUDE_FILES", ""},
                             {"BACKUP_INTERVAL", 600}};
        write_config(Json{{"LOG_LEVEL", "INFO"}, {"REPOSITORIES", {record}}}.dump());
        // work / "merrowfen_linux_64" is removed, and restic is reinstalled only when the case
        // wants it, so the second case runs with no tool at all.
        std::filesystem::remove(work / "merrowfen_linux_64");
        if (c.tool_installed) install_tool("/usr/bin/restic");
        // Each case gets a new server, so message_file(1) is that case's first mail.
        SmtpServer server;
        const auto status_file = dir / "merrowfen.prom";
        std::filesystem::remove(status_file);
        auto failure_env = with_failure_mail(server);
        failure_env["MERROWFEN_STATUS_FILE"] = status_file.string();
        auto run = start({}, failure_env);
        ASSERT_TRUE(wait_for_file(server.message_file(1), 120s)) << c.name << run->err();
        ASSERT_TRUE(wait_for_file(status_file, 60s)) << c.name << run->err();
        EXPECT_EQ(stop(*run), 0) << c.name;
        const Json mail = Json::parse(read_file(server.message_file(1)));
        EXPECT_EQ(mail["subject"], "Backup fehlgeschlagen: Weg") << c.name;
        EXPECT_THAT(mail["body"].get<std::string>(), HasSubstr(c.what)) << c.name;
        // The repository path is expected in the mail only when restic ran.
        if (c.tool_installed) {
            EXPECT_THAT(mail["body"].get<std::string>(), HasSubstr("not-mounted")) << c.name;
        }
        const std::string status = read_file(status_file);
        EXPECT_THAT(status, HasSubstr("merrowfen_last_run_success{repository=\"Weg\"} 0\n"))
            << c.name;
        // When the tool is missing, no exit status line may appear at all, though success is still
        // reported as 0.
        if (c.exit_status_line) {
            EXPECT_THAT(status, HasSubstr(c.exit_status_line)) << c.name << status;
        } else {
            EXPECT_THAT(status, Not(HasSubstr("merrowfen_last_run_exit_status{"))) << c.name;
        }
    }
}

// Retention with the real restic: snapshots of earlier days made with restic's own
// --time, then one run of the program with "daily": 3 keeps the newest snapshot of each
// of the three newest days (today's run, yesterday, and the later one of three days ago).
TEST_F(ResticTest, RetentionKeepsExactlyTheSnapshotsThePolicyNames) {
    const auto renv = restic_env(password, dir / "cache");
    // This returns local time, days_ago days back, with the clock set to hour:00:00 and formatted
    // as "YYYY-MM-DD HH:MM:SS". The hour is set after the subtraction, so only the date depends on
    // the 24-hour steps.
    auto at = [](int days_ago, int hour) {
        std::time_t t = std::time(nullptr) - days_ago * 24 * 3600;
        std::tm local{};
        ::localtime_r(&t, &local);
        local.tm_hour = hour;
        local.tm_min = 0;
        local.tm_sec = 0;
        char text[64];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
        return std::string(text);
    };
    std::map<std::string, std::string> made;  // time -> id
    // This makes four snapshots: 5 days ago at 10:00, two 3 days ago at 09:00 and 11:00, and 1 day
    // ago at 08:00.
    for (const auto& [days_ago, hour] :
         std::vector<std::pair<int, int>>{{5, 10}, {3, 9}, {3, 11}, {1, 8}}) {
        run_checked({"/usr/bin/restic", "backup", "--repo", repo.string(), "--time",
                     at(days_ago, hour), data.string()},
                    renv);
    }
    for (const auto& snapshot : restic_snapshots(repo.string(), renv))
        made[snapshot["time"].get<std::string>().substr(0, 13)] = snapshot["id"];
    // Four keys prove each --time landed on its own date and hour.
    ASSERT_EQ(made.size(), 4u);

    const Json record = {{"REPO_NAME", "Lokal"},
                         {"REPO_BACKEND", "LOCAL"},
                         {"REPO_URL", repo.string()},
                         {"RESTIC_PASSWORD", password},
                         {"RESTIC_PACK_SIZE", "16"},
                         {"FILES_TO_BACKUP", data.string()},
                         {"EXCLUDE_FILES", ""},
                         {"BACKUP_INTERVAL", 600},
                         {"FORGET_POLICY", {{"daily", 3}}}};
    write_config(Json{{"LOG_LEVEL", "INFO"}, {"REPOSITORIES", {record}}}.dump());
    auto run = start({}, env);
    ASSERT_TRUE(run->wait_for_err("Aufräumen von Lokal beendet", 180s)) << run->err();
    EXPECT_EQ(stop(*run), 0);
    // The program's run adds today's snapshot, making five. "daily": 3 keeps the newest snapshot
    // of today, of 1 day ago, and of 3 days ago (the 11:00 one). That gives 3 kept and 2 removed.
    EXPECT_THAT(run->err(),
                HasSubstr("INFO:root:Aufräumen von Lokal beendet: 3 Snapshots behalten, 2 "
                          "entfernt\n"));
    EXPECT_THAT(run->out(), HasSubstr("\nAufräumen: [{\""));
    EXPECT_THAT(run->err(), Not(HasSubstr("Aufräumen (forget)")));

    std::vector<std::string> kept;
    std::string newest;
    for (const auto& snapshot : restic_snapshots(repo.string(), renv)) {
        kept.push_back(snapshot["id"]);
        // This is a plain string maximum, which works because these fixed-width timestamps sort as
        // text.
        newest = std::max(newest, snapshot["time"].get<std::string>());
    }
    // The key turns at()'s output into restic's form by putting 'T' at index 10. made.at throws if
    // no snapshot had that date and hour.
    auto key = [&](int days_ago, int hour) {
        std::string t = at(days_ago, hour);
        t[10] = 'T';
        return made.at(t.substr(0, 13));
    };
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_THAT(kept, ::testing::Contains(key(1, 8)));
    EXPECT_THAT(kept, ::testing::Contains(key(3, 11)));
    EXPECT_THAT(kept, ::testing::Not(::testing::Contains(key(3, 9))));
    EXPECT_THAT(kept, ::testing::Not(::testing::Contains(key(5, 10))));
    // The newest snapshot's date must be later than yesterday's, so the snapshot from today's run
    // survived.
    EXPECT_GT(newest.substr(0, 10), at(1, 0).substr(0, 10));  // today's run is kept
}

// restic's own lines, as odd as its file names make them (a line feed, quotes, a
// backslash, a tab, non-ASCII, one file that cannot be read), read by the run's reader
// and by the full reading of every line with nlohmann: both give the same echo.
TEST_F(ResticTest, TheEchoOfRealResticLinesIsTheFullReadingsEcho) {
    write_file(data / "odd" / "new\nline", "1");
    write_file(data / "odd" / "quote\"back\\slash\ttab \u00fc \u65e5\u672c.txt", "2");
    // The test writes 50 files of 20000 bytes, each filled with one letter from 'a' + i % 26, so
    // the backup lasts long enough for status lines.
    for (int i = 0; i < 50; ++i)
        write_file(data / "many" / ("f" + std::to_string(i)), std::string(20000, 'a' + i % 26));
    // The error restic writes, on its standard error, about a file it cannot read.
    const std::string unreadable = "/proc/self/mem";
    auto tool_env = restic_env(password, dir / "cache");
    tool_env["RESTIC_PROGRESS_FPS"] = "100";  // status lines even for a short backup
    // restic runs directly, not through the program, with --json and --verbose. The unreadable
    // path is added after the data directory.
    base::OutputProcess restic({{"/usr/bin/restic", "backup", "-r", repo.string(), "--json",
                                 "--verbose", data.string(), unreadable},
                                tool_env});
    std::vector<std::string> out;
    while (auto line = restic.next_line()) out.push_back(*line);
    ASSERT_EQ(restic.wait(), 3);  // some file could not be read
    // The lines from standard error are appended after those from standard output, so JSON error
    // messages are checked too.
    const auto err = restic.stderr_tail();
    out.insert(out.end(), err.begin(), err.end());

    app::ToolLineReader reader;
    std::set<std::string> types;
    for (const auto& line : out) {
        // read_tool_message is the full reading. A line without a message is skipped, as the
        // existing comment says.
        const auto full = app::read_tool_message(line);
        if (!full || !full->message) continue;  // restic's plain words on standard error
        types.insert(full->message->value("message_type", ""));
        // The incremental reader must accept every line that the full reading accepts. Its echo
        // and its summary flag must agree for each line.
        ASSERT_TRUE(reader.read(line)) << line;
        EXPECT_EQ(reader.echo(), app::echo_text(*full)) << line;
        EXPECT_EQ(reader.summary().has_value(), app::is_summary(*full->message)) << line;
    }
    // All four message types must have occurred, so every kind of line was compared at least once.
    EXPECT_EQ(types, (std::set<std::string>{"status", "verbose_status", "error", "summary"}));
}

}  // namespace
}  // namespace merrowfen::test
