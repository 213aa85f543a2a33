// desktop.hpp — a desktop for the tray tests: an Xvfb X server and a D-Bus session bus
// of the test's own, both stopped with the object.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "helpers/temp_dir.hpp"
#include "integration/run_program.hpp"

namespace merrowfen::test {

struct Desktop {
    TempDir dir;
    std::string display;
    std::string bus_address;
    std::unique_ptr<ProgramRun> xvfb;
    std::unique_ptr<ProgramRun> bus;

    Desktop();  // throws when either does not come up
    // DISPLAY and DBUS_SESSION_BUS_ADDRESS for a program on this desktop. GTK's
    // accessibility bridge stays off: it would have the bus start an accessibility bus and
    // its registry beside every program, work the tray does not use that only competes
    // with the icon's registration on a loaded machine.
    std::map<std::string, std::string> env() const {
        return {
            {"DISPLAY", display}, {"DBUS_SESSION_BUS_ADDRESS", bus_address}, {"NO_AT_BRIDGE", "1"}};
    }
};

}  // namespace merrowfen::test
