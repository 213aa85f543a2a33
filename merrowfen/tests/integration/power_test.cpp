// Backups on mains power only, with the power supplies of a laptop laid out as Linux's
// power supply class (MERROWFEN_POWER_SUPPLY_DIR): a record that waits for mains power
// holds no run while the battery discharges, says so once, still counts toward its
// overdue alarm, and starts within a minute of the charger coming back; a record whose
// own SKIP_ON_BATTERY is false runs at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "integration/program_fixture.hpp"

namespace merrowfen::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

Json record(const std::string& name) {
    return {{"REPO_NAME", name},        {"FILES_TO_BACKUP", "/nonexistent"},
            {"RESTIC_PASSWORD", "pw"},  {"BACKUP_INTERVAL", 60},
            {"REPO_BACKEND", "LOCAL"},  {"REPO_URL", "/nonexistent"},
            {"RESTIC_PACK_SIZE", "16"}, {"EXCLUDE_FILES", ""}};
}

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

using PowerTest = ProgramFixture;

TEST_F(PowerTest, ARecordForMainsPowerWaitsOnBatteryAndStartsWhenTheChargerIsBack) {
    install_tool(FAKE_RESTIC_BINARY);
    const auto supplies = dir / "power_supply";
    write_file(supplies / "BAT0" / "type", "Battery\n");
    write_file(supplies / "BAT0" / "scope", "System\n");
    write_file(supplies / "BAT0" / "status", "Discharging\n");
    write_file(supplies / "AC" / "type", "Mains\n");
    write_file(supplies / "AC" / "online", "0\n");
    // A wireless mouse's battery: not the machine's.
    write_file(supplies / "hidpp_battery_0" / "type", "Battery\n");
    write_file(supplies / "hidpp_battery_0" / "scope", "Device\n");
    write_file(supplies / "hidpp_battery_0" / "status", "Discharging\n");

    Json always = record("Immer");
    always["SKIP_ON_BATTERY"] = false;
    write_config(Json{{"LOG_LEVEL", "INFO"}, {"REPOSITORIES", {record("Laptop"), always}}}.dump());
    auto run = start({}, {{"MERROWFEN_SKIP_ON_BATTERY", "1"},
                          {"MERROWFEN_POWER_SUPPLY_DIR", supplies.string()},
                          {"MERROWFEN_OVERDUE_MINUTES", "0.05"}});
    const std::string waits =
        "INFO:scheduler:Job Backup Laptop ist fällig und wartet auf Netzstrom (der Rechner "
        "läuft auf Akku).";
    ASSERT_TRUE(run->wait_for_err(waits)) << run->err();
    ASSERT_TRUE(run->wait_for_out("Job: Immer")) << run->err();
    // Waiting is no reason to hide a repository that has gone without a backup too long.
    ASSERT_TRUE(run->wait_for_err("ERROR:app:Backup von Laptop überfällig")) << run->err();
    EXPECT_THAT(run->out(), Not(HasSubstr("Job: Laptop")));

    write_file(supplies / "BAT0" / "status", "Charging\n");
    write_file(supplies / "AC" / "online", "1\n");
    ASSERT_TRUE(run->wait_for_out("Job: Laptop", std::chrono::seconds(90))) << run->err();
    EXPECT_EQ(stop(*run), 0);
    EXPECT_EQ(count(run->err(), waits), 1u) << run->err();
    EXPECT_THAT(run->err(), Not(HasSubstr("Job Backup Immer ist fällig und wartet")));
}

}  // namespace
}  // namespace merrowfen::test
