#include "app/run_end.hpp"

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/process.hpp"

namespace merrowfen::app {

void end_unfinished_command(const Json& repo, const UnfinishedCommand& command) {
    // Our own stop sent the tool SIGINT: that is how a run ends, not how it fails.
    if (base::stopping()) throw base::Stopping(command.stopped);
    std::string text = command.headline;
    for (const auto& line : command.failure.stderr_tail) text += "\n  " + line;
    base::log::APP.error(text);
    send_failure_mail(repo, command.failure);
}

}  // namespace merrowfen::app
