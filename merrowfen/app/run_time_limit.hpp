// run_time_limit.hpp — a record's RUN_TIMEOUT on one restic command of its run: the
// command is interrupted as a stop interrupts it (SIGINT, then the end after the same
// grace time), so restic removes its lock. Pure but for the settings; any thread.
#pragma once

#include <string>

#include "app/config.hpp"
#include "base/process.hpp"

namespace merrowfen::app {

// `spec` with the record's time limit, if it has one. Throws ConfigError as
// run_time_limit() does.
base::ProcessSpec with_run_time_limit(base::ProcessSpec spec, const Json& repo);

// "nach RUN_TIMEOUT von 90 Minuten abgebrochen": the record's limit as the log and the
// mail name it.
std::string run_time_limit_text(const Json& repo);

}  // namespace merrowfen::app
