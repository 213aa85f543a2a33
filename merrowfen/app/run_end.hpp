// run_end.hpp — the one way a run of one of restic's commands ends when it did not do
// its work: a stop of the program is the normal end it is, anything else is an ERROR
// with restic's last error lines and the failure mail. Shared by the backup and the
// forget of retention. On the run's worker thread.
#pragma once

#include <string>

#include "app/config.hpp"
#include "app/report_mail.hpp"

namespace merrowfen::app {

struct UnfinishedCommand {
    std::string stopped;   // what is said when the program's stop ended it
    std::string headline;  // the ERROR record's first line
    RunFailure failure;    // what the failure mail says, restic's lines already blanked
};

// Throws base::Stopping with `command.stopped` when the program stops (our own SIGINT
// ended restic); otherwise logs `command.headline` at ERROR with the error lines below
// it and sends the failure mail.
void end_unfinished_command(const Json& repo, const UnfinishedCommand& command);

}  // namespace merrowfen::app
