#include "app/power.hpp"

#include <charconv>
#include <fstream>
#include <system_error>

#include "base/scheduler.hpp"

namespace merrowfen::app {

namespace fs = std::filesystem;

namespace {

// The first line of one of the class's attribute files, or empty.
std::string attribute(const fs::path& supply, const char* name) {
    std::ifstream in(supply / name);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

const Json* skip_setting(const Json& repo) {
    if (!repo.is_object()) return nullptr;
    const auto it = repo.find("SKIP_ON_BATTERY");
    if (it == repo.end() || it->is_null()) return nullptr;
    return &*it;
}

}  // namespace

bool on_battery_in(const fs::path& power_supply_dir) {
    std::error_code ec;
    fs::directory_iterator entries(power_supply_dir, ec);
    if (ec) return false;
    bool discharging = false;
    for (const auto& entry : entries) {
        const fs::path& supply = entry.path();
        const std::string type = attribute(supply, "type");
        // A charger plugged in (Mains; a laptop charged over USB-C shows as USB).
        if ((type == "Mains" || type.starts_with("USB")) && attribute(supply, "online") == "1")
            return false;
        // A mouse's or headset's battery says scope Device; it powers nothing here.
        if (type == "Battery" && attribute(supply, "scope") != "Device" &&
            attribute(supply, "status") == "Discharging")
            discharging = true;
    }
    return discharging;
}

bool on_battery_from_status(unsigned ac_line_status, unsigned battery_flag) {
    constexpr unsigned AC_OFFLINE = 0;
    constexpr unsigned NO_SYSTEM_BATTERY = 128;
    return ac_line_status == AC_OFFLINE && battery_flag != NO_SYSTEM_BATTERY;
}

bool skip_on_battery(const Json& repo, bool for_all) {
    const Json* own = skip_setting(repo);
    if (own && own->is_boolean()) return own->get<bool>();
    return for_all;
}

std::optional<std::string> skip_on_battery_problem(const Json& repo) {
    const Json* own = skip_setting(repo);
    if (!own || own->is_boolean()) return std::nullopt;
    return "SKIP_ON_BATTERY is not true or false (repository " +
           plain_text(repo.value("REPO_NAME", Json())) + ")";
}

std::chrono::seconds resume_delay(const std::optional<std::string>& text, std::string* problem) {
    constexpr long long DAY = 24LL * 60 * 60;
    if (!text) return base::DEFAULT_RESUME_DELAY;
    long long value = -1;
    const char* end = text->data() + text->size();
    const auto [at, error] = std::from_chars(text->data(), end, value);
    if (error == std::errc() && at == end && value >= 0 && value <= DAY)
        return std::chrono::seconds(value);
    if (problem)
        *problem = "MERROWFEN_RESUME_DELAY_SECONDS ist keine ganze Zahl von 0 bis " +
                   std::to_string(DAY) + "; es gelten " +
                   std::to_string(base::DEFAULT_RESUME_DELAY.count()) + " s.";
    return base::DEFAULT_RESUME_DELAY;
}

}  // namespace merrowfen::app
