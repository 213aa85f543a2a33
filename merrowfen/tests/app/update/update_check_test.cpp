/*
 * Tests three update-check helpers. progress_text turns bytes downloaded against the expected size
 * into a carriage-return percentage with one decimal. with_install_values wraps a function taking
 * an InstallRequest into a tuf::InstallRoutine that takes only the release and installation
 * folders. update_check_interval_minutes reads the check-interval setting.
 */
#include "app/update/update_check.hpp"

#include <gtest/gtest.h>

namespace merrowfen::app {
namespace {

TEST(ProgressHook, TextToTheDigit) {
    const struct {
        std::uint64_t downloaded, expected;
        const char* text;
    } CASES[] = {
        {23, 80, "\r28.7%"},  // divided first, then multiplied
        {50, 100, "\r50.0%"},
        {100, 100, "\r100.0%\n"},
        {0, 100, "\r0.0%"},
        {19999, 20000, "\r100.0%"},  // 99.995 rounds up but is under 100: no line end
        {1999, 2000, "\r100.0%"},    // 99.95
        {101, 100, "\r101.0%\n"},
        {5, 0, ""},  // no expected size, no value
    };
    // A line end follows only when downloaded reaches expected, so 19999 of 20000 prints 100.0%
    // without one while 101 of 100 gets one. An expected size of 0 gives empty text.
    for (const auto& c : CASES)
        EXPECT_EQ(progress_text(c.downloaded, c.expected), c.text)
            << c.downloaded << "/" << c.expected;
}

// The update client hands over the unpacked release and the installation only; the
// routine made of a platform's routine carries the values the update check passes on.
TEST(InstallValues, TheClientsRoutineCarriesTheNamedValues) {
    std::optional<InstallRequest> seen;
    const tuf::InstallRoutine routine =
        with_install_values([&](const InstallRequest& r) { seen = r; });
    // The routine fills in no purge, no exclusions and a log_file_name of install.log; "version"
    // joins kwargs only when one is passed.
    routine("cache/targets/Merrowfen-4.1", "installed");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->src_dir, "cache/targets/Merrowfen-4.1");
    EXPECT_EQ(seen->dst_dir, "installed");
    EXPECT_FALSE(seen->purge_dst_dir);
    EXPECT_TRUE(seen->exclude_from_purge.empty());
    EXPECT_EQ(seen->kwargs, (std::map<std::string, std::string>{{"log_file_name", "install.log"}}));

    const tuf::InstallRoutine with_version =
        with_install_values([&](const InstallRequest& r) { seen = r; }, "4.1");
    with_version("cache/targets/Merrowfen-4.1", "installed");
    EXPECT_EQ(seen->kwargs, (std::map<std::string, std::string>{{"log_file_name", "install.log"},
                                                                {"version", "4.1"}}));
}

// Minutes may be fractional and may reach 10080, the minutes in a week. A value of 0, a negative,
// empty text, a unit, nan or inf gives the default 45 and a problem.
TEST(UpdateCheckInterval, ASettingOfMinutesAboveZeroAndAtMostAWeek) {
    const struct {
        std::optional<std::string> setting;
        double minutes;
        bool problem;
    } CASES[] = {
        {std::nullopt, 45, false}, {"30", 30, false}, {"0.02", 0.02, false},
        {"10080", 10080, false},   {"0", 45, true},   {"-5", 45, true},
        {"10081", 45, true},       {"", 45, true},    {"5 min", 45, true},
        {"nan", 45, true},         {"inf", 45, true},
    };
    for (const auto& c : CASES) {
        std::string problem;
        EXPECT_EQ(update_check_interval_minutes(c.setting, &problem), c.minutes)
            << c.setting.value_or("(none)");
        EXPECT_EQ(!problem.empty(), c.problem) << c.setting.value_or("(none)");
    }
}

}  // namespace
}  // namespace merrowfen::app
