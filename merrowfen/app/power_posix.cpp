#include "app/power.hpp"
#include "app/settings/settings.hpp"
#include "base/text.hpp"

namespace merrowfen::app {

bool on_battery() {
    const auto& dir = settings().INSTALLATION.power_supply_dir;
    return on_battery_in(dir ? base::path_from_utf8(*dir) : "/sys/class/power_supply");
}

}  // namespace merrowfen::app
