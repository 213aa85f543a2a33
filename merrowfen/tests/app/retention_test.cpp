// The retention policy: which FORGET_POLICY values restic can apply, the forget command
// they give, and the validity test refusing the others.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/config.hpp"
#include "app/retention.hpp"
#include "base/error.hpp"

namespace merrowfen::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(Retention, WhichPoliciesResticCanApply) {
    const struct {
        const char* policy;
        const char* problem;  // nullptr: accepted
    } CASES[] = {
        {R"({"last": 3})", nullptr},
        {R"({"daily": 7, "weekly": 4, "monthly": 12, "yearly": 2, "hourly": 24})", nullptr},
        {R"({"within": "30d"})", nullptr},
        {R"({"within": "1y6m2d12h", "last": 1})", nullptr},
        {R"({"last": 1000000})", nullptr},
        {R"([])", "FORGET_POLICY ist kein Objekt"},
        {R"("daily")", "FORGET_POLICY ist kein Objekt"},
        {R"({})", "FORGET_POLICY nennt keine Regel"},
        {R"({"daily": 0})", "FORGET_POLICY.daily ist keine ganze Zahl ab 1"},
        {R"({"daily": -1})", "FORGET_POLICY.daily ist keine ganze Zahl ab 1"},
        {R"({"daily": 2.5})", "FORGET_POLICY.daily ist keine ganze Zahl ab 1"},
        {R"({"daily": "7"})", "FORGET_POLICY.daily ist keine ganze Zahl ab 1"},
        {R"({"last": 1000001})", "FORGET_POLICY.last ist keine ganze Zahl ab 1"},
        {R"({"within": 30})", "FORGET_POLICY.within ist keine Dauer"},
        {R"({"within": ""})", "FORGET_POLICY.within ist keine Dauer"},
        {R"({"within": "30"})", "FORGET_POLICY.within ist keine Dauer"},
        {R"({"within": "d"})", "FORGET_POLICY.within ist keine Dauer"},
        {R"({"within": "0d"})", "FORGET_POLICY.within ist keine Dauer"},
        {R"({"within": "30d --prune"})", "FORGET_POLICY.within ist keine Dauer"},
        {R"({"within": "3w"})", "FORGET_POLICY.within ist keine Dauer"},
        {R"({"keep-daily": 7})", "FORGET_POLICY kennt die Regel \"keep-daily\" nicht"},
        {R"({"tag": "x"})", "FORGET_POLICY kennt die Regel \"tag\" nicht"},
    };
    for (const auto& c : CASES) {
        const auto problem = forget_policy_problem(Json::parse(c.policy));
        if (!c.problem) {
            EXPECT_FALSE(problem) << c.policy << ": " << problem.value_or("");
        } else {
            ASSERT_TRUE(problem) << c.policy;
            EXPECT_THAT(*problem, HasSubstr(c.problem)) << c.policy;
        }
    }
}

Json record(Json policy) {
    Json r = {{"REPO_NAME", "Server"},   {"REPO_BACKEND", "LOCAL"},  {"REPO_URL", "/srv/restic"},
              {"RESTIC_PASSWORD", "pw"}, {"RESTIC_PACK_SIZE", "16"}, {"FILES_TO_BACKUP", "/data"},
              {"EXCLUDE_FILES", ""},     {"BACKUP_INTERVAL", 60}};
    if (!policy.is_discarded()) r["FORGET_POLICY"] = std::move(policy);
    return r;
}

TEST(Retention, ForgetCommandPassesTheRulesInResticsOrder) {
    const Json repo = record(Json::parse(R"({"within": "2y", "monthly": 12, "last": 3})"));
    EXPECT_THAT(
        forget_command(Os::Linux, repo),
        ElementsAre("./merrowfen_linux_64", "forget", "-r", "/srv/restic", "--prune", "--json",
                    "--keep-last", "3", "--keep-monthly", "12", "--keep-within", "2y"));
    EXPECT_EQ(forget_command(Os::Windows, repo).front(), ".\\merrowfen_windows_64");
    EXPECT_THROW(forget_command(Os::Linux, record(Json::parse(R"({"daily": 0})"))),
                 base::ConfigError);
}

TEST(Retention, ValidityTestRefusesOnlyAPolicyResticCannotApply) {
    Json absent = record(Json(Json::value_t::discarded));
    EXPECT_FALSE(has_forget_policy(absent));
    EXPECT_TRUE(validate_repo_config(absent));
    EXPECT_TRUE(validate_repo_config(record(Json())));  // null: no retention
    EXPECT_FALSE(has_forget_policy(record(Json())));
    EXPECT_TRUE(validate_repo_config(record(Json::parse(R"({"daily": 7})"))));
    EXPECT_FALSE(validate_repo_config(record(Json::parse(R"({"daily": "sieben"})"))));
    EXPECT_FALSE(validate_repo_config(record(Json::parse(R"({})"))));
    // The earlier tests still decide first: a null password is refused before the policy
    // is looked at, and a record without a backend key still fails naming it.
    Json no_password = record(Json::parse(R"({"daily": 0})"));
    no_password["RESTIC_PASSWORD"] = nullptr;
    EXPECT_FALSE(validate_repo_config(no_password));
    Json no_backend = record(Json::parse(R"({"daily": 7})"));
    no_backend.erase("REPO_BACKEND");
    EXPECT_THROW(validate_repo_config(no_backend), base::MissingKey);
}

}  // namespace
}  // namespace merrowfen::app
