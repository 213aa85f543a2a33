/*
 * Brings up a private desktop: picks an X display number that no server holds, starts Xvfb on it,
 * then starts a session dbus-daemon on a socket in the object's temporary directory. Each start
 * counts only once its socket file appears; otherwise the constructor throws with that program's
 * stderr.
 */
#include "integration/desktop.hpp"

#include <unistd.h>

#include <stdexcept>

#include "integration/test_servers.hpp"

namespace merrowfen::test {

namespace fs = std::filesystem;

Desktop::Desktop() {
    // A display number no other X server holds here.
    int number = 70 + ::getpid() % 200;
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(number)) ||
           fs::exists("/tmp/.X" + std::to_string(number) + "-lock"))
        ++number;
    display = ":" + std::to_string(number);
    xvfb = std::make_unique<ProgramRun>(
        std::vector<std::string>{"Xvfb", display, "-screen", "0", "800x600x24", "-nolisten", "tcp"},
        dir.path());
    if (!wait_for_file("/tmp/.X11-unix/X" + std::to_string(number)))
        throw std::runtime_error("Xvfb did not start: " + xvfb->err());

    const fs::path socket = dir / "bus";
    bus_address = "unix:path=" + socket.string();
    bus = std::make_unique<ProgramRun>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork",
                                 "--address=" + bus_address},
        dir.path());
    if (!wait_for_file(socket))
        throw std::runtime_error("dbus-daemon did not start: " + bus->err());
}

}  // namespace merrowfen::test
