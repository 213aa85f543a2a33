// driver.hpp — the start-up sequence after the settings and the log exist: the
// configuration, the jobs, and the scheduler loop in the calling (main) thread.
#pragma once

#include <string>
#include <vector>

namespace merrowfen::app {

// Loads the configuration, registers a backup job per accepted repository, makes every
// job due at once and runs the scheduler until it is shut down (SIGTERM, SIGINT).
// Returns the exit status 0 then; a start-up failure propagates to the caller.
// The arguments are accepted and not looked at.
int main(const std::vector<std::string>& cmd_args);

}  // namespace merrowfen::app
