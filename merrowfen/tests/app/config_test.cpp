/*
 * Tests the configuration checks in app/config. validate_repo_config walks a fixed order of key
 * tests over one repository record. It returns false for a null or wrong value, throws MissingKey
 * for an absent key the walk reaches, and throws ConfigError for a record that is no object or
 * that has a bad RUN_TIMEOUT. backup_interval_problem and run_time_limit each read a single key on
 * their own, and validate_repo_config agrees with run_time_limit on which RUN_TIMEOUT values are
 * bad. load_config and parse_config_text turn a file or text into a Json document that keeps its
 * key order, and their errors name the file without quoting its text. LogCapture gathers log lines
 * so messages can be matched by substring.
 */
#include "app/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "base/error.hpp"
#include "helpers/log_capture.hpp"
#include "helpers/platform.hpp"
#include "helpers/temp_dir.hpp"

namespace merrowfen::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Keys are tested in the order FILES_TO_BACKUP, RESTIC_PASSWORD, BACKUP_INTERVAL, REPO_BACKEND,
// then the keys of the chosen backend. A key that is present and null ends the walk with false.
// Note that BACKUP_INTERVAL 0 passes here, because its sign is judged only by
// backup_interval_problem.
TEST(ValidateRepoConfig, TestsInOrderOnlyNullCountsAsMissing) {
    const struct {
        const char* json;
        bool accepted;
    } CASES[] = {
        // first test decides; later keys need not exist
        {R"({"FILES_TO_BACKUP": null})", false},
        {R"({"FILES_TO_BACKUP": null, "REPO_NAME": "x"})", false},
        {R"({"FILES_TO_BACKUP": "/a", "RESTIC_PASSWORD": null})", false},
        {R"({"FILES_TO_BACKUP": "/a", "RESTIC_PASSWORD": "p", "BACKUP_INTERVAL": null})", false},
        // empty text, zero, false and other types pass
        {R"({"FILES_TO_BACKUP": "", "RESTIC_PASSWORD": "", "BACKUP_INTERVAL": 0, "REPO_BACKEND": "LOCAL"})",
         true},
        {R"({"FILES_TO_BACKUP": false, "RESTIC_PASSWORD": 0, "BACKUP_INTERVAL": "x", "REPO_BACKEND": "SFTP"})",
         true},
        // backend compared exactly
        {R"({"FILES_TO_BACKUP": "/a", "RESTIC_PASSWORD": "p", "BACKUP_INTERVAL": 5, "REPO_BACKEND": "s3"})",
         false},
        {R"({"FILES_TO_BACKUP": "/a", "RESTIC_PASSWORD": "p", "BACKUP_INTERVAL": 5, "REPO_BACKEND": "FTP"})",
         false},
        {R"({"FILES_TO_BACKUP": "/a", "RESTIC_PASSWORD": "p", "BACKUP_INTERVAL": 5, "REPO_BACKEND": null})",
         false},
        {R"({"FILES_TO_BACKUP": "/a", "RESTIC_PASSWORD": "p", "BACKUP_INTERVAL": 5, "REPO_BACKEND": 3})",
         false},
        {R"({"FILES_TO_BACKUP": "/a", "RESTIC_PASSWORD": "p", "BACKUP_INTERVAL": 5, "REPO_BACKEND": "RCLONE"})",
         true},
        // S3 needs both AWS keys; a null first key decides without the second
        {R"({"FILES_TO_BACKUP": "/a", "RESTIC_PASSWORD": "p", "BACKUP_INTERVAL": 5, "REPO_BACKEND": "S3", "AWS_ACCESS_KEY_ID": null})",
         false},
        {R"({"FILES_TO_BACKUP": "/a", "RESTIC_PASSWORD": "p", "BACKUP_INTERVAL": 5, "REPO_BACKEND": "S3", "AWS_ACCESS_KEY_ID": "k", "AWS_SECRET_ACCESS_KEY": null})",
         false},
        {R"({"FILES_TO_BACKUP": "/a", "RESTIC_PASSWORD": "p", "BACKUP_INTERVAL": 5, "REPO_BACKEND": "S3", "AWS_ACCESS_KEY_ID": "k", "AWS_SECRET_ACCESS_KEY": "s"})",
         true},
        // REST needs user and password
        {R"({"FILES_TO_BACKUP": "/a", "RESTIC_PASSWORD": "p", "BACKUP_INTERVAL": 5, "REPO_BACKEND": "REST", "REST_USER": null})",
         false},
        {R"({"FILES_TO_BACKUP": "/a", "RESTIC_PASSWORD": "p", "BACKUP_INTERVAL": 5, "REPO_BACKEND": "REST", "REST_USER": "u", "REST_PASSWORD": null})",
         false},
        {R"({"FILES_TO_BACKUP": "/a", "RESTIC_PASSWORD": "p", "BACKUP_INTERVAL": 5, "REPO_BACKEND": "REST", "REST_USER": "u", "REST_PASSWORD": "w"})",
         true},
        // LOCAL needs none of the AWS and REST keys, nor the keys only a run reads
        {R"({"FILES_TO_BACKUP": "/a", "RESTIC_PASSWORD": "p", "BACKUP_INTERVAL": 5, "REPO_BACKEND": "LOCAL"})",
         true},
        {R"({"FILES_TO_BACKUP": "/a", "RESTIC_PASSWORD": "p", "BACKUP_INTERVAL": 0.5, "REPO_BACKEND": "LOCAL", "EXCLUDE_FILES": null})",
         true},
    };
    // Each JSON text is parsed and validated on its own, and the text is streamed into the failure
    // message so a broken case can be found.
    for (const auto& c : CASES)
        EXPECT_EQ(validate_repo_config(Json::parse(c.json)), c.accepted) << c.json;
}

// A NUL would cut the text where restic, a mail or the log reads it: the record is
// refused with the key named, wherever the NUL stands.
TEST(ValidateRepoConfig, ATextHoldingANulIsRefusedNamingItsKey) {
    // This base record holds every text key the check reads, so each case below changes exactly
    // one key away from a record that passes.
    const Json good = Json::parse(
        R"({"REPO_NAME": "Server", "REPO_BACKEND": "REST", "REPO_URL": "/srv/repo",
            "RESTIC_PASSWORD": "p", "RESTIC_PACK_SIZE": "16", "FILES_TO_BACKUP": "/a",
            "EXCLUDE_FILES": "*.tmp", "BACKUP_INTERVAL": 5, "REST_USER": "u",
            "REST_PASSWORD": "w", "FORGET_POLICY": {"within": "30d"}})");
    // ASSERT rather than EXPECT: if the base record failed, the false results below would prove
    // nothing about NUL bytes.
    ASSERT_TRUE(validate_repo_config(good));
    // The value is a Json so that both strings and a nested object, such as FORGET_POLICY, can be
    // planted. The length is passed to std::string because a plain C literal would stop at the
    // first NUL.
    const struct {
        const char* key;
        Json value;
        const char* named;
    } CASES[] = {
        {"REPO_URL", std::string("/srv/repo\0-evil", 15), "REPO_URL"},
        {"RESTIC_PASSWORD", std::string("pw\0", 3), "RESTIC_PASSWORD"},
        {"FILES_TO_BACKUP", std::string("/a\0/b", 5), "FILES_TO_BACKUP"},
        {"EXCLUDE_FILES", std::string("\0", 1), "EXCLUDE_FILES"},
        {"RESTIC_PACK_SIZE", std::string("1\06", 3), "RESTIC_PACK_SIZE"},
        {"REPO_NAME", std::string("Ser\0ver", 7), "REPO_NAME"},
        {"REST_PASSWORD", std::string("w\0", 2), "REST_PASSWORD"},
        {"FORGET_POLICY", Json{{"within", std::string("30d\0", 4)}}, "FORGET_POLICY"},
    };
    for (const auto& c : CASES) {
        Json repo = good;
        repo[c.key] = c.value;
        // A fresh capture for each case, so the text holds only this call's log lines, in the form
        // level:logger:message.
        test::LogCapture log;
        EXPECT_FALSE(validate_repo_config(repo)) << c.key;
        EXPECT_THAT(log.text(),
                    HasSubstr(std::string("ERROR:app:") + c.named + " enthält ein NUL-Zeichen"))
            << c.key;
    }
    // An ignored key may hold anything.
    Json other = good;
    // COMMENT is not among the keys the check reads, so a NUL in it leaves the record valid.
    other["COMMENT"] = std::string("a\0b", 3);
    EXPECT_TRUE(validate_repo_config(other));
}

// An absent key differs from a null one: it throws MissingKey instead of returning false. Each
// record here stops just before the key the walk reaches next.
TEST(ValidateRepoConfig, AbsentKeyThatATestReachesIsAFailureNamingIt) {
    const struct {
        const char* json;
        const char* key;
    } CASES[] = {
        {R"({})", "FILES_TO_BACKUP"},
        {R"({"FILES_TO_BACKUP": "/a"})", "RESTIC_PASSWORD"},
        {R"({"FILES_TO_BACKUP": "/a", "RESTIC_PASSWORD": "p"})", "BACKUP_INTERVAL"},
        {R"({"FILES_TO_BACKUP": "/a", "RESTIC_PASSWORD": "p", "BACKUP_INTERVAL": 5})",
         "REPO_BACKEND"},
        {R"({"FILES_TO_BACKUP": "/a", "RESTIC_PASSWORD": "p", "BACKUP_INTERVAL": 5, "REPO_BACKEND": "S3"})",
         "AWS_ACCESS_KEY_ID"},
        {R"({"FILES_TO_BACKUP": "/a", "RESTIC_PASSWORD": "p", "BACKUP_INTERVAL": 5, "REPO_BACKEND": "S3", "AWS_ACCESS_KEY_ID": "k"})",
         "AWS_SECRET_ACCESS_KEY"},
        {R"({"FILES_TO_BACKUP": "/a", "RESTIC_PASSWORD": "p", "BACKUP_INTERVAL": 5, "REPO_BACKEND": "REST", "REST_USER": "u"})",
         "REST_PASSWORD"},
    };
    for (const auto& c : CASES) {
        try {
            // If no exception comes, the case fails. An exception of another type escapes the loop
            // and fails the whole test.
            validate_repo_config(Json::parse(c.json));
            ADD_FAILURE() << c.json;
        } catch (const base::MissingKey& e) {
            EXPECT_EQ(e.key(), c.key) << c.json;
            // what() must read exactly "missing key " followed by the key, e.g. "missing key
            // REST_PASSWORD".
            EXPECT_STREQ(e.what(), ("missing key " + std::string(c.key)).c_str());
        }
    }
}

// A number of minutes that no schedule can keep leaves that record out; a value that is no
// number is left to backup_interval_minutes(), which ends the start.
TEST(BackupIntervalProblem, OnlyANumberOfZeroOrFewerMinutesIsNamed) {
    // Only numbers of zero or below are named, so 0.0 and -0.5 are named and 0.001 is not. The
    // string "60" and true are not named either.
    const struct {
        const char* interval;
        bool named;
    } CASES[] = {
        {"0", true},   {"-5", true},   {"-0.5", true},    {"0.0", true},   {"0.001", false},
        {"60", false}, {"1e9", false}, {"\"60\"", false}, {"true", false},
    };
    for (const auto& c : CASES) {
        // The interval text is spliced in as raw JSON, so "\"60\"" becomes a JSON string and 1e9
        // becomes a number.
        const auto repo = Json::parse(std::string(R"({"BACKUP_INTERVAL": )") + c.interval + "}");
        const auto problem = backup_interval_problem(repo);
        EXPECT_EQ(problem.has_value(), c.named) << c.interval;
        if (problem) {
            EXPECT_NE(problem->find("BACKUP_INTERVAL"), std::string::npos);
        }
    }
    // Without the key, the function throws instead of returning an empty result.
    EXPECT_THROW(backup_interval_problem(Json::object()), base::MissingKey);
}

// A RUN_TIMEOUT that is absent or null means no limit. Minutes become milliseconds: 90 gives
// 5,400,000 and 0.5 gives 30,000. A huge 1e12 is capped at 365 days, which is 31,536,000,000 ms.
// Zero, negative numbers and strings throw ConfigError.
TEST(RunTimeLimit, MinutesOrNothingAndABadValueIsRefused) {
    using std::chrono::milliseconds;
    const Json RUNNABLE = Json::parse(R"({"FILES_TO_BACKUP": "/a", "RESTIC_PASSWORD": "p",
                                          "BACKUP_INTERVAL": 5, "REPO_BACKEND": "LOCAL"})");
    const struct {
        const char* record;
        std::optional<milliseconds> limit;
        bool valid;
    } CASES[] = {
        {R"({})", std::nullopt, true},
        {R"({"RUN_TIMEOUT": null})", std::nullopt, true},
        {R"({"RUN_TIMEOUT": 90})", milliseconds(90 * 60 * 1000), true},
        {R"({"RUN_TIMEOUT": 0.5})", milliseconds(30 * 1000), true},
        {R"({"RUN_TIMEOUT": 1e12})", milliseconds(365LL * 24 * 60 * 60 * 1000), true},
        {R"({"RUN_TIMEOUT": 0})", std::nullopt, false},
        {R"({"RUN_TIMEOUT": -1})", std::nullopt, false},
        {R"({"RUN_TIMEOUT": "90"})", std::nullopt, false},
    };
    for (const auto& c : CASES) {
        Json repo = Json::parse(c.record);
        if (c.valid) {
            EXPECT_EQ(run_time_limit(repo), c.limit) << c.record;
        } else {
            EXPECT_THROW(run_time_limit(repo), base::ConfigError) << c.record;
        }
        // The keys a run needs are merged in, and RUN_TIMEOUT is not among them. The validation
        // result then turns only on the timeout, and it must match run_time_limit's verdict.
        for (const auto& [key, value] : RUNNABLE.items()) repo[key] = value;
        EXPECT_EQ(validate_repo_config(repo), c.valid) << c.record;
    }
}

// A record that is no JSON object throws ConfigError instead of returning false, and JSON null
// counts as such a record.
TEST(ValidateRepoConfig, RecordThatIsNotAnObjectFails) {
    for (const char* json : {"[]", "\"LOCAL\"", "3", "null"})
        EXPECT_THROW(validate_repo_config(Json::parse(json)), base::ConfigError) << json;
}

// REPOSITORIES comes first in the file but not in alphabetical order, so the first key shows that
// the document's own order is kept.
TEST(LoadConfig, ReadsTheDocumentInItsKeyOrder) {
    test::TempDir dir;
    test::write_file(dir / "config.json", R"({"REPOSITORIES": [], "LOG_LEVEL": "INFO"})");
    // Mode 0600 lets only the owner read the file, so no warning is expected and the log must stay
    // empty.
    std::filesystem::permissions(dir / "config.json", std::filesystem::perms(0600));
    test::LogCapture log;
    const Json doc = load_config(dir / "config.json");
    EXPECT_EQ(doc.begin().key(), "REPOSITORIES");
    EXPECT_EQ(log.text(), "");
}

TEST(LoadConfig, FailuresNeverQuoteTheFile) {
    test::TempDir dir;
    const auto file = dir / "config.json";
    // The file does not exist yet, which gives FileError rather than ConfigError.
    EXPECT_THROW(load_config(file), base::FileError);

    const std::string secret = "hunter2-geheim";
    // Three texts that hold the secret: an unquoted value, an unclosed string and object, and a
    // well-formed array that is no object. Each must give a ConfigError whose message names
    // config.json but leaves the secret out.
    for (const std::string& text :
         {R"({"RESTIC_PASSWORD": )" + secret + "}", R"({"RESTIC_PASSWORD": ")" + secret + "\"",
          "[\"" + secret + "\"]"}) {
        test::write_file(file, text);
        try {
            load_config(file);
            ADD_FAILURE() << text;
        } catch (const base::ConfigError& e) {
            EXPECT_THAT(e.what(), HasSubstr("config.json"));
            EXPECT_THAT(e.what(), Not(HasSubstr("hunter2"))) << text;
        }
    }
}

// 100000 open brackets inside REPOSITORIES must be refused with a depth message. The second name
// argument is the file name used in messages.
TEST(LoadConfig, DeeplyNestedTextIsRefusedBeforeItIsParsed) {
    const std::string deep = R"({"LOG_LEVEL": "INFO", "REPOSITORIES": [)" +
                             std::string(100000, '[') + std::string(100000, ']') + "]}";
    try {
        parse_config_text(deep, "config.json");
        ADD_FAILURE() << "accepted";
    } catch (const base::ConfigError& e) {
        EXPECT_THAT(e.what(), HasSubstr("nests deeper than 100 levels"));
    }
    const std::string shallow = R"({"LOG_LEVEL": "INFO", "REPOSITORIES": [[[[]]]]})";
    // Five nested arrays stay under the limit and parse into an object.
    EXPECT_TRUE(parse_config_text(shallow, "config.json").is_object());
}

// Mode 0644 lets group and others read the file. Loading still succeeds, and a warning is logged
// at INFO level with the prefix "Warnung: ".
TEST(LoadConfig, WarnsWhenOthersCanReadTheFileAndStillLoadsIt) {
    test::TempDir dir;
    const auto file = dir / "config.json";
    test::write_file(file, R"({"LOG_LEVEL": "INFO", "REPOSITORIES": []})");
    // The skip comes after the write, so the file exists either way, but the mode is only set
    // where mode bits apply.
    if (!test::POSIX_MODES) GTEST_SKIP() << "access on Windows is an ACL, not mode bits";
    std::filesystem::permissions(file, std::filesystem::perms(0644));
    test::LogCapture log;
    EXPECT_TRUE(load_config(file).is_object());
    EXPECT_THAT(log.text(), HasSubstr("INFO:app:Warnung: "));
    EXPECT_THAT(log.text(), HasSubstr("lesbar"));
}

}  // namespace
}  // namespace merrowfen::app
