// power.hpp — whether the machine runs on its own battery, for the records that back
// up on mains power only (MERROWFEN_SKIP_ON_BATTERY, SKIP_ON_BATTERY). Only the
// system's batteries count, not a mouse's; a machine without one is on mains.
// Reads the platform's state each time it is asked; any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "app/config.hpp"

namespace merrowfen::app {

// Linux's power supply class: true when a system battery (type Battery, scope not
// Device) is discharging and no mains supply is online. A missing directory: false.
bool on_battery_in(const std::filesystem::path& power_supply_dir);
// Windows' GetSystemPowerStatus fields: AC line off (0) and a battery present (flag
// not 128, "no system battery"; 255 is "unknown", taken as present).
bool on_battery_from_status(unsigned ac_line_status, unsigned battery_flag);
// The running platform (Linux: MERROWFEN_POWER_SUPPLY_DIR or /sys/class/power_supply).
bool on_battery();

// Whether the record waits for mains power: its SKIP_ON_BATTERY when set (true or
// false), else the setting for all records.
bool skip_on_battery(const Json& repo, bool for_all);
// What is wrong with the record's SKIP_ON_BATTERY (neither absent, null nor a boolean).
std::optional<std::string> skip_on_battery_problem(const Json& repo);

// MERROWFEN_RESUME_DELAY_SECONDS as whole seconds from 0 (none) to a day; `problem` is
// set for a value that is none (the default then holds). Unset: the default.
std::chrono::seconds resume_delay(const std::optional<std::string>& text, std::string* problem);

}  // namespace merrowfen::app
