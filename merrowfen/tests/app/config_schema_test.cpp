// The configuration's JSON Schema, as an editor uses it, against the program's own
// judgement of the same documents. A real validator (Python's jsonschema) checks them;
// what the program schedules and can run must pass, and what it does not schedule, what
// ends its start and what makes every run fail must be flagged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "app/backup.hpp"
#include "app/check.hpp"
#include "app/config.hpp"
#include "base/error.hpp"
#include "base/scheduler.hpp"
#include "helpers/temp_dir.hpp"
#include "integration/program_fixture.hpp"
#include "integration/run_program.hpp"

namespace merrowfen::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

enum class Verdict {
    Runs,          // scheduled, and a run gets as far as starting restic
    RunsFail,      // scheduled, but every run fails before restic starts
    NotScheduled,  // logged as invalid; the program goes on with the other records
    EndsStart,     // the start of the program fails
};

std::ostream& operator<<(std::ostream& out, Verdict verdict) {
    switch (verdict) {
        case Verdict::Runs:
            return out << "Runs";
        case Verdict::RunsFail:
            return out << "RunsFail";
        case Verdict::NotScheduled:
            return out << "NotScheduled";
        case Verdict::EndsStart:
            return out << "EndsStart";
    }
    return out;
}

// What the program makes of one record, step by step as the driver and a backup run
// read it, with the functions they call.
Verdict program_verdict(const Json& repo) {
    try {
        if (!validate_repo_config(repo)) {
            require(repo, "REPO_NAME");  // named in the record of the rejection
            return Verdict::NotScheduled;
        }
        if (backup_interval_problem(repo)) {
            require(repo, "REPO_NAME");
            return Verdict::NotScheduled;
        }
        base::Scheduler scheduler;
        scheduler.add_job({.name = "Backup",
                           .interval_minutes = backup_interval_minutes(repo),
                           .run = [] {},
                           .interval_source = "BACKUP_INTERVAL"});
        require(repo, "REPO_NAME");
    } catch (const base::Error&) {
        return Verdict::EndsStart;
    }
    try {
        tool_environment(repo);
        backup_command(Os::Linux, repo);
        if (has_check(repo)) check_command(Os::Linux, repo);
    } catch (const base::Error&) {
        return Verdict::RunsFail;
    }
    return Verdict::Runs;
}

// The validator's finding for each document, in order: "valid" or "invalid: ...".
// One run of the validator for all of them.
std::vector<std::string> schema_findings(const std::vector<std::string>& documents) {
    test::TempDir dir;
    std::string list = "[";
    for (const auto& document : documents) list += (list.size() > 1 ? ",\n" : "\n") + document;
    test::write_file(dir / "documents.json", list + "\n]");
    const std::string out =
        test::run_checked({"/usr/bin/python3", TEST_HELPERS_DIR "/check_schema.py",
                           CONFIG_SCHEMA_FILE, (dir / "documents.json").string()});
    auto findings = test::lines(out);
    EXPECT_EQ(findings.size(), documents.size()) << out;
    findings.resize(documents.size());
    return findings;
}

std::string document_with(const std::string& record) {
    return R"({"LOG_LEVEL": "INFO", "REPOSITORIES": [)" + record + "]}";
}

// A record that the program schedules and runs, with `changes` set (a null stays a
// null value) and the keys in `removed` taken out.
std::string record(const char* changes = "{}", std::initializer_list<const char*> removed = {}) {
    Json repo = Json::parse(R"({"REPO_NAME": "Akten", "REPO_BACKEND": "LOCAL",
        "REPO_URL": "/srv/restic", "RESTIC_PASSWORD": "pw", "RESTIC_PACK_SIZE": "16",
        "FILES_TO_BACKUP": "/home/eva", "EXCLUDE_FILES": "*.tmp", "BACKUP_INTERVAL": 60})");
    const Json changed = Json::parse(changes);
    for (const auto& [key, value] : changed.items()) repo[key] = value;
    for (const char* key : removed) repo.erase(key);
    return repo.dump();
}

const char* const S3 =
    R"({"REPO_BACKEND": "S3", "AWS_ACCESS_KEY_ID": "AKIA", "AWS_SECRET_ACCESS_KEY": "geheim"})";
const char* const REST =
    R"({"REPO_BACKEND": "REST", "REST_USER": "eva", "REST_PASSWORD": "geheim"})";

struct Case {
    std::string record;
    Verdict program;
};

const std::vector<Case>& agreeing_cases() {
    static const std::vector<Case> CASES = {
        // every backend with what it needs
        {record(), Verdict::Runs},
        {record(R"({"REPO_BACKEND": "SFTP", "REPO_URL": "sftp:backup@nas:/srv/restic"})"),
         Verdict::Runs},
        {record(R"({"REPO_BACKEND": "RCLONE"})"), Verdict::Runs},
        {record(R"({"RUN_TIMEOUT": 0.5})"), Verdict::Runs},
        {record(R"({"RUN_TIMEOUT": null})"), Verdict::Runs},
        {record(S3), Verdict::Runs},
        {record(REST), Verdict::Runs},
        // odd but taken: empty texts, fractions, the longest interval, a name that is no
        // text, keys the program never reads
        {record(R"({"FILES_TO_BACKUP": "", "EXCLUDE_FILES": "", "RESTIC_PASSWORD": "",
                    "RESTIC_PACK_SIZE": ""})"),
         Verdict::Runs},
        {record(R"({"BACKUP_INTERVAL": 0.5})"), Verdict::Runs},
        {record(R"({"BACKUP_INTERVAL": 52560000})"), Verdict::Runs},
        {record(R"({"REPO_NAME": 7})"), Verdict::Runs},
        {record(R"({"FILES_TO_BACKUP": "/etc '/home/eva/Meine Dokumente'"})"), Verdict::Runs},
        {record(R"({"AWS_ACCESS_KEY_ID": null, "REST_USER": 5, "KOMMENTAR": "alt"})"),
         Verdict::Runs},

        // null in a key the test reads: not scheduled, the others go on
        {record(R"({"FILES_TO_BACKUP": null})"), Verdict::NotScheduled},
        {record(R"({"FILES_TO_BACKUP": null})", {"RESTIC_PASSWORD", "REPO_BACKEND"}),
         Verdict::NotScheduled},
        {record(R"({"RESTIC_PASSWORD": null})"), Verdict::NotScheduled},
        {record(R"({"BACKUP_INTERVAL": null})"), Verdict::NotScheduled},
        {record(R"({"BACKUP_INTERVAL": 0})"), Verdict::NotScheduled},
        {record(R"({"RUN_TIMEOUT": 0})"), Verdict::NotScheduled},
        {record(R"({"RUN_TIMEOUT": "90"})"), Verdict::NotScheduled},
        {record(R"({"BACKUP_INTERVAL": -5})"), Verdict::NotScheduled},
        // the backend compared exactly
        {record(R"({"REPO_BACKEND": "s3"})"), Verdict::NotScheduled},
        {record(R"({"REPO_BACKEND": "FTP"})"), Verdict::NotScheduled},
        {record(R"({"REPO_BACKEND": null})"), Verdict::NotScheduled},
        {record(R"({"REPO_BACKEND": 3})"), Verdict::NotScheduled},
        // the backend's own keys null; the first one decides without the second
        {record(R"({"REPO_BACKEND": "S3", "AWS_ACCESS_KEY_ID": null})"), Verdict::NotScheduled},
        {record(R"({"REPO_BACKEND": "S3", "AWS_ACCESS_KEY_ID": "AKIA",
                    "AWS_SECRET_ACCESS_KEY": null})"),
         Verdict::NotScheduled},
        {record(R"({"REPO_BACKEND": "REST", "REST_USER": null})"), Verdict::NotScheduled},
        {record(R"({"REPO_BACKEND": "REST", "REST_USER": "eva", "REST_PASSWORD": null})"),
         Verdict::NotScheduled},

        // retention: a policy restic can apply, or none; any other makes the record invalid
        {record(R"({"FORGET_POLICY": {"daily": 7, "weekly": 4, "within": "1y6m"}})"),
         Verdict::Runs},
        {record(R"({"FORGET_POLICY": {"last": 1000000}})"), Verdict::Runs},
        {record(R"({"FORGET_POLICY": null})"), Verdict::Runs},
        {record(R"({"FORGET_POLICY": {}})"), Verdict::NotScheduled},
        {record(R"({"FORGET_POLICY": [{"daily": 7}]})"), Verdict::NotScheduled},
        {record(R"({"SKIP_ON_BATTERY": true})"), Verdict::Runs},
        {record(R"({"SKIP_ON_BATTERY": false})"), Verdict::Runs},
        {record(R"({"SKIP_ON_BATTERY": null})"), Verdict::Runs},
        {record(R"({"SKIP_ON_BATTERY": "true"})"), Verdict::NotScheduled},
        {record(R"({"SKIP_ON_BATTERY": 1})"), Verdict::NotScheduled},
        {record(R"({"FORGET_POLICY": {"daily": 0}})"), Verdict::NotScheduled},
        {record(R"({"FORGET_POLICY": {"daily": 1.5}})"), Verdict::NotScheduled},
        {record(R"({"FORGET_POLICY": {"daily": "7"}})"), Verdict::NotScheduled},
        {record(R"({"FORGET_POLICY": {"within": "0d0h"}})"), Verdict::NotScheduled},
        {record(R"({"FORGET_POLICY": {"within": "30 days"}})"), Verdict::NotScheduled},
        {record(R"({"FORGET_POLICY": {"keep-daily": 7}})"), Verdict::NotScheduled},

        // commands around a backup: argument lists, never a batch file; their time limit
        {record(R"({"BEFORE_BACKUP": ["/usr/local/bin/dump-db", "--all"], "AFTER_BACKUP": null,
                    "ON_FAILURE": ["sh", "-c", "echo \"$MERROWFEN_FAILURE\""],
                    "HOOK_TIMEOUT": 0.5})"),
         Verdict::Runs},
        {record(R"({"AFTER_BACKUP": ["C:\\Tools\\after.exe"], "HOOK_TIMEOUT": 10080})"),
         Verdict::Runs},
        {record(R"({"HOOK_TIMEOUT": null, "ON_FAILURE": ["notify.batch"]})"), Verdict::Runs},
        {record(R"({"BEFORE_BACKUP": []})"), Verdict::NotScheduled},
        {record(R"({"BEFORE_BACKUP": "sh -c 'dump'"})"), Verdict::NotScheduled},
        {record(R"({"AFTER_BACKUP": ["sh", 5]})"), Verdict::NotScheduled},
        {record(R"({"ON_FAILURE": [""]})"), Verdict::NotScheduled},
        {record(R"({"BEFORE_BACKUP": ["C:\\Skripte\\dump.BAT"]})"), Verdict::NotScheduled},
        {record(R"({"AFTER_BACKUP": ["after.cmd. "]})"), Verdict::NotScheduled},
        {record(R"({"BEFORE_BACKUP": ["dump", "a\u0000b"]})"), Verdict::NotScheduled},
        {record(R"({"HOOK_TIMEOUT": 0})"), Verdict::NotScheduled},
        {record(R"({"HOOK_TIMEOUT": "30"})"), Verdict::NotScheduled},
        {record(R"({"HOOK_TIMEOUT": 10081})"), Verdict::NotScheduled},

        // monitoring pings: https, or http to this machine only, without a login
        {record(R"({"PING_URL": "https://hc-ping.com/0a1b2c3d-4e5f"})"), Verdict::Runs},
        {record(R"({"PING_URL": "http://127.0.0.1:8000/ping/abc"})"), Verdict::Runs},
        {record(R"({"PING_URL": "HTTP://localhost/ping/abc"})"), Verdict::Runs},
        {record(R"({"PING_URL": null})"), Verdict::Runs},
        {record(R"({"PING_URL": "http://hc-ping.com/abc"})"), Verdict::NotScheduled},
        {record(R"({"PING_URL": "https://eva:geheim@hc-ping.com/abc"})"), Verdict::NotScheduled},
        {record(R"({"PING_URL": "http://127.0.0.1@elsewhere.example/abc"})"),
         Verdict::NotScheduled},
        {record(R"({"PING_URL": "http://localhost.example/abc"})"), Verdict::NotScheduled},
        {record(R"({"PING_URL": "ftp://hc-ping.com/abc"})"), Verdict::NotScheduled},
        {record(R"({"PING_URL": "https://hc-ping.com/a b"})"), Verdict::NotScheduled},
        {record(R"({"PING_URL": 5})"), Verdict::NotScheduled},

        // integrity checks and the share of data they read
        {record(R"({"CHECK_INTERVAL": 10080})"), Verdict::Runs},
        {record(R"({"CHECK_INTERVAL": 0.5, "CHECK_READ_DATA_SUBSET": "2.5%"})"), Verdict::Runs},
        {record(R"({"CHECK_INTERVAL": 60, "CHECK_READ_DATA_SUBSET": "100%"})"), Verdict::Runs},
        {record(R"({"CHECK_INTERVAL": 60, "CHECK_READ_DATA_SUBSET": "1/10"})"), Verdict::Runs},
        {record(R"({"CHECK_INTERVAL": null, "CHECK_READ_DATA_SUBSET": null})"), Verdict::Runs},
        {record(R"({"CHECK_INTERVAL": 0})"), Verdict::NotScheduled},
        {record(R"({"CHECK_INTERVAL": "60"})"), Verdict::NotScheduled},
        {record(R"({"CHECK_INTERVAL": 52560001})"), Verdict::NotScheduled},
        {record(R"({"CHECK_INTERVAL": 60, "CHECK_READ_DATA_SUBSET": "0%"})"),
         Verdict::NotScheduled},
        {record(R"({"CHECK_INTERVAL": 60, "CHECK_READ_DATA_SUBSET": "100.5%"})"),
         Verdict::NotScheduled},
        {record(R"({"CHECK_INTERVAL": 60, "CHECK_READ_DATA_SUBSET": "150%"})"),
         Verdict::NotScheduled},
        {record(R"({"CHECK_INTERVAL": 60, "CHECK_READ_DATA_SUBSET": "1e1%"})"),
         Verdict::NotScheduled},
        {record(R"({"CHECK_INTERVAL": 60, "CHECK_READ_DATA_SUBSET": "5"})"), Verdict::NotScheduled},
        {record(R"({"CHECK_INTERVAL": 60, "CHECK_READ_DATA_SUBSET": "0/10"})"),
         Verdict::NotScheduled},
        {record(R"({"CHECK_INTERVAL": 60, "CHECK_READ_DATA_SUBSET": "--help"})"),
         Verdict::NotScheduled},
        {record(R"({"CHECK_READ_DATA_SUBSET": "5%"})"), Verdict::NotScheduled},

        // a NUL in a text that reaches restic, a mail or the log makes the record invalid
        {record(R"({"REPO_URL": "/srv/restic\u0000-evil"})"), Verdict::NotScheduled},
        {record(R"({"RESTIC_PASSWORD": "geh\u0000eim"})"), Verdict::NotScheduled},
        {record(R"({"REPO_NAME": "Eva\u0000"})"), Verdict::NotScheduled},
        {record(R"({"FORGET_POLICY": {"within": "30d\u0000"}})"), Verdict::NotScheduled},
        {record(R"({"REPO_BACKEND": "REST", "REST_USER": "eva", "REST_PASSWORD": "a\u0000"})"),
         Verdict::NotScheduled},

        // a record that is no object, or lacks a key the test or the driver reaches
        {"[]", Verdict::EndsStart},
        {R"("LOCAL")", Verdict::EndsStart},
        {"null", Verdict::EndsStart},
        {record("{}", {"FILES_TO_BACKUP"}), Verdict::EndsStart},
        {record("{}", {"RESTIC_PASSWORD"}), Verdict::EndsStart},
        {record("{}", {"BACKUP_INTERVAL"}), Verdict::EndsStart},
        {record("{}", {"REPO_BACKEND"}), Verdict::EndsStart},
        {record(R"({"REPO_BACKEND": "S3"})"), Verdict::EndsStart},
        {record(R"({"REPO_BACKEND": "S3", "AWS_ACCESS_KEY_ID": "AKIA"})"), Verdict::EndsStart},
        {record(R"({"REPO_BACKEND": "REST"})"), Verdict::EndsStart},
        {record(R"({"REPO_BACKEND": "REST", "REST_USER": "eva"})"), Verdict::EndsStart},
        {record("{}", {"REPO_NAME"}), Verdict::EndsStart},
        {record(R"({"FILES_TO_BACKUP": null})", {"REPO_NAME"}), Verdict::EndsStart},
        // an interval the scheduler refuses
        {record(R"({"BACKUP_INTERVAL": 52560001})"), Verdict::EndsStart},
        {record(R"({"BACKUP_INTERVAL": "60"})"), Verdict::EndsStart},
        {record(R"({"BACKUP_INTERVAL": true})"), Verdict::EndsStart},

        // scheduled, but a key a run reads is absent, null or no text
        {record("{}", {"REPO_URL"}), Verdict::RunsFail},
        {record("{}", {"RESTIC_PACK_SIZE"}), Verdict::RunsFail},
        {record("{}", {"EXCLUDE_FILES"}), Verdict::RunsFail},
        {record(R"({"REPO_URL": null})"), Verdict::RunsFail},
        {record(R"({"EXCLUDE_FILES": null})"), Verdict::RunsFail},
        {record(R"({"RESTIC_PACK_SIZE": 16})"), Verdict::RunsFail},
        {record(R"({"RESTIC_PASSWORD": 0})"), Verdict::RunsFail},
        {record(R"({"FILES_TO_BACKUP": false})"), Verdict::RunsFail},
        {record(R"({"REPO_BACKEND": "S3", "AWS_ACCESS_KEY_ID": 1,
                    "AWS_SECRET_ACCESS_KEY": "geheim"})"),
         Verdict::RunsFail},
        {record(R"({"REPO_BACKEND": "REST", "REST_USER": "eva", "REST_PASSWORD": false})"),
         Verdict::RunsFail},
    };
    return CASES;
}

TEST(ConfigSchema, FlagsExactlyTheRecordsTheProgramDoesNotRun) {
    const auto& cases = agreeing_cases();
    std::vector<std::string> documents;
    for (const auto& c : cases) documents.push_back(document_with(c.record));
    const auto findings = schema_findings(documents);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(program_verdict(Json::parse(c.record)), c.program) << c.record;
        if (c.program == Verdict::Runs) {
            EXPECT_EQ(findings[i], "valid") << c.record;
        } else {
            EXPECT_THAT(findings[i], StartsWith("invalid: ")) << c.record;
        }
    }
}

// Where the two part, on purpose: each record passes the schema though the program
// cannot use it, because saying so would cost the schema more than it is worth.
TEST(ConfigSchema, PassesTheFewRecordsOnlyTheProgramCanJudge) {
    const std::vector<Case> CASES = {
        // Shell quoting is the splitter's to judge (and on Windows the text is split at
        // white space, where an open quote is harmless); a pattern for it would be
        // unreadable.
        {record(R"({"FILES_TO_BACKUP": "'/home/eva"})"), Verdict::RunsFail},
        // Less than a nanosecond on the scheduler's clock; "above 0" is what a reader
        // of the schema needs.
        {record(R"({"BACKUP_INTERVAL": 1e-12})"), Verdict::EndsStart},
        // Part n of t with n above t: comparing two numbers is beyond a pattern.
        {record(R"({"CHECK_INTERVAL": 60, "CHECK_READ_DATA_SUBSET": "3/2"})"),
         Verdict::NotScheduled},
    };
    std::vector<std::string> documents;
    for (const auto& c : CASES) documents.push_back(document_with(c.record));
    const auto findings = schema_findings(documents);
    for (std::size_t i = 0; i < CASES.size(); ++i) {
        EXPECT_EQ(program_verdict(Json::parse(CASES[i].record)), CASES[i].program)
            << CASES[i].record;
        EXPECT_EQ(findings[i], "valid") << CASES[i].record;
    }
}

// The example a user copies first: taken from the README itself, so the two cannot drift.
TEST(ConfigSchema, ReadmeExamplePassesAndRuns) {
    const std::string readme = test::read_file(PROJECT_DIR "/README.md");
    const std::string fence = "## Configuration\n\n```json\n";
    const auto start = readme.find(fence);
    ASSERT_NE(start, std::string::npos) << "README.md has no JSON example under Configuration";
    const auto begin = start + fence.size();
    const std::string example = readme.substr(begin, readme.find("```", begin) - begin);

    const Json config = parse_config_text(example, "README.md");
    ASSERT_FALSE(config.at("REPOSITORIES").empty());
    for (const auto& repo : config.at("REPOSITORIES"))
        EXPECT_EQ(program_verdict(repo), Verdict::Runs) << repo.dump();
    EXPECT_EQ(schema_findings({example}), std::vector<std::string>{"valid"});
}

// The document's own keys, judged by the real program's start: a key the README
// suggests ("$schema") must not stop it.
using ConfigSchemaProgram = test::ProgramFixture;

TEST_F(ConfigSchemaProgram, DocumentKeysAgreeWithTheStartOfTheProgram) {
    const struct {
        const char* document;
        bool starts;
    } CASES[] = {
        {R"({"LOG_LEVEL": "INFO", "REPOSITORIES": []})", true},
        {R"({"$schema": "Merrowfen/config.schema.json", "LOG_LEVEL": "DEBUG",
             "REPOSITORIES": []})",
         true},
        {R"({"LOG_LEVEL": "WARNING", "REPOSITORIES": [], "KOMMENTAR": "Server im Keller"})", true},
        {R"({"LOG_LEVEL": null, "REPOSITORIES": []})", true},
        {R"({"REPOSITORIES": []})", false},
        {R"({"LOG_LEVEL": "INFO"})", false},
        {R"({"LOG_LEVEL": "INFO", "REPOSITORIES": {}})", false},
        {R"([{"LOG_LEVEL": "INFO", "REPOSITORIES": []}])", false},
    };
    std::vector<std::string> documents;
    for (const auto& c : CASES) documents.emplace_back(c.document);
    const auto findings = schema_findings(documents);
    for (std::size_t i = 0; i < std::size(CASES); ++i) {
        const auto& c = CASES[i];
        write_config(c.document);
        auto run = start();
        if (c.starts) {
            // Logged once the repositories are registered, before the scheduler runs.
            EXPECT_TRUE(run->wait_for_err("Kein grafischer Desktop")) << c.document << run->err();
            EXPECT_EQ(stop(*run), 0) << c.document;
            EXPECT_EQ(findings[i], "valid") << c.document;
        } else {
            EXPECT_EQ(run->wait_exit(), 1) << c.document;
            EXPECT_THAT(run->err(), HasSubstr("Programmstart fehlgeschlagen")) << c.document;
            EXPECT_THAT(findings[i], StartsWith("invalid: ")) << c.document;
        }
    }
}

}  // namespace
}  // namespace merrowfen::app
