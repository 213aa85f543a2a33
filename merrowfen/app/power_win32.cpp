#include <windows.h>

#include "app/power.hpp"

namespace merrowfen::app {

bool on_battery() {
    SYSTEM_POWER_STATUS status{};
    // Unknown power state: taken as mains, so a backup is never held back by a guess.
    if (!::GetSystemPowerStatus(&status)) return false;
    return on_battery_from_status(status.ACLineStatus, status.BatteryFlag);
}

}  // namespace merrowfen::app
