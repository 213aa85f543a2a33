// driver.hpp — the start-up sequence after the settings and the log exist: the
// configuration, the jobs, and the scheduler loop in the calling (main) thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace merrowfen::app {

// Held while the program runs, beside the configuration; a second start of the same
// installation finds it locked and ends.
inline const std::filesystem::path INSTANCE_LOCK_FILE = "../merrowfen.lock";

// Takes the installation's lock (a second start fails here), loads the configuration, runs the
// start-up update check, registers a backup job and an update-check job per accepted repository,
// makes every job due at once, shows the tray icon and runs the scheduler until it is shut down
// (SIGTERM, SIGINT, "Beenden"). Returns the exit status 0 then; a start-up failure propagates to
// the caller. The arguments are accepted and not looked at.
// Called "the driver" in main.cpp and the docs, yet named main: main(cmd_args) is the
// driver's entry by its fixed name, and it is where the program itself begins; the
// process's ::main (main.cpp) only establishes the settings and the log before it, and
// is the boundary for what comes out of it.
int main(const std::vector<std::string>& cmd_args);

}  // namespace merrowfen::app
