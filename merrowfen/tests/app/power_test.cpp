#include "app/power.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <vector>

#include "helpers/temp_dir.hpp"

namespace merrowfen::app {
namespace {

using Attributes = std::map<std::string, std::string>;

// A power supply class as the kernel lays it out: one directory per supply, one file
// per attribute, each value on a line of its own.
void make_supplies(const std::filesystem::path& dir,
                   const std::map<std::string, Attributes>& supplies) {
    for (const auto& [name, attributes] : supplies) {
        std::filesystem::create_directories(dir / name);
        for (const auto& [attribute, value] : attributes)
            test::write_file(dir / name / attribute, value + "\n");
    }
}

const Attributes BATTERY_DISCHARGING = {
    {"type", "Battery"}, {"scope", "System"}, {"status", "Discharging"}};
const Attributes BATTERY_NO_SCOPE = {{"type", "Battery"}, {"status", "Discharging"}};
const Attributes BATTERY_CHARGING = {{"type", "Battery"}, {"status", "Charging"}};
const Attributes BATTERY_FULL = {{"type", "Battery"}, {"status", "Not charging"}};
const Attributes MOUSE = {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}};
const Attributes MAINS_ON = {{"type", "Mains"}, {"online", "1"}};
const Attributes MAINS_OFF = {{"type", "Mains"}, {"online", "0"}};
const Attributes USB_C_ON = {{"type", "USB"}, {"online", "1"}};

TEST(Power, OnlyTheSystemsOwnDischargingBatteryWithNoChargerOnlineIsBattery) {
    const struct {
        const char* name;
        std::map<std::string, Attributes> supplies;
        bool on_battery;
    } cases[] = {
        {"no supplies at all (a desktop)", {}, false},
        {"laptop unplugged", {{"BAT0", BATTERY_DISCHARGING}, {"AC", MAINS_OFF}}, true},
        {"battery without a scope file", {{"BAT0", BATTERY_NO_SCOPE}}, true},
        {"laptop plugged in, charging", {{"BAT0", BATTERY_CHARGING}, {"AC", MAINS_ON}}, false},
        {"laptop plugged in, full", {{"BAT0", BATTERY_FULL}, {"AC", MAINS_ON}}, false},
        {"a discharging battery but mains online (firmware lag)",
         {{"BAT0", BATTERY_DISCHARGING}, {"AC", MAINS_ON}},
         false},
        {"charged over USB-C", {{"BAT0", BATTERY_DISCHARGING}, {"ucsi", USB_C_ON}}, false},
        {"desktop with a wireless mouse", {{"hidpp_battery_0", MOUSE}, {"AC", MAINS_OFF}}, false},
        {"desktop with a mouse and no mains entry", {{"hidpp_battery_0", MOUSE}}, false},
        {"laptop unplugged with a mouse",
         {{"hidpp_battery_0", MOUSE}, {"BAT1", BATTERY_DISCHARGING}, {"AC", MAINS_OFF}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        make_supplies(dir.path(), c.supplies);
        EXPECT_EQ(on_battery_in(dir.path()), c.on_battery);
    }
    EXPECT_FALSE(on_battery_in("/nonexistent/power_supply"));
}

TEST(Power, WindowsPowerStatusIsBatteryOnlyOffLineWithASystemBattery) {
    EXPECT_TRUE(on_battery_from_status(0, 1));     // offline, battery high
    EXPECT_TRUE(on_battery_from_status(0, 255));   // offline, battery state unknown
    EXPECT_FALSE(on_battery_from_status(1, 8));    // online, charging
    EXPECT_FALSE(on_battery_from_status(0, 128));  // no system battery
    EXPECT_FALSE(on_battery_from_status(255, 1));  // line status unknown
}

TEST(Power, TheRecordsOwnSkipOnBatteryWinsOverTheSettingForAll) {
    const struct {
        const char* record;
        bool for_all;
        bool skips;
    } cases[] = {
        {R"({"REPO_NAME": "a"})", false, false},
        {R"({"REPO_NAME": "a"})", true, true},
        {R"({"REPO_NAME": "a", "SKIP_ON_BATTERY": null})", true, true},
        {R"({"REPO_NAME": "a", "SKIP_ON_BATTERY": false})", true, false},
        {R"({"REPO_NAME": "a", "SKIP_ON_BATTERY": true})", false, true},
    };
    for (const auto& c : cases) {
        const Json record = Json::parse(c.record);
        EXPECT_EQ(skip_on_battery(record, c.for_all), c.skips) << c.record << c.for_all;
        EXPECT_FALSE(skip_on_battery_problem(record)) << c.record;
    }
    for (const char* wrong : {R"({"REPO_NAME": "a", "SKIP_ON_BATTERY": "true"})",
                              R"({"REPO_NAME": "a", "SKIP_ON_BATTERY": 1})"})
        EXPECT_EQ(skip_on_battery_problem(Json::parse(wrong)),
                  "SKIP_ON_BATTERY is not true or false (repository a)")
            << wrong;
}

TEST(Power, ResumeDelayIsWholeSecondsFromNoneToADay) {
    std::string problem;
    EXPECT_EQ(resume_delay(std::nullopt, &problem), std::chrono::seconds(120));
    EXPECT_EQ(resume_delay("0", &problem), std::chrono::seconds(0));
    EXPECT_EQ(resume_delay("30", &problem), std::chrono::seconds(30));
    EXPECT_EQ(resume_delay("86400", &problem), std::chrono::seconds(86400));
    EXPECT_TRUE(problem.empty()) << problem;
    for (const char* wrong : {"-1", "86401", "2m", " 5", "1.5"}) {
        problem.clear();
        EXPECT_EQ(resume_delay(wrong, &problem), std::chrono::seconds(120)) << wrong;
        EXPECT_EQ(problem,
                  "MERROWFEN_RESUME_DELAY_SECONDS ist keine ganze Zahl von 0 bis 86400; es "
                  "gelten 120 s.")
            << wrong;
    }
}

}  // namespace
}  // namespace merrowfen::app
