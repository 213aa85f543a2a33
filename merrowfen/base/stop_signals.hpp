// stop_signals.hpp — the way a service manager or a terminal stops the program
// (SIGTERM, SIGINT), and logrotate's request to reopen the log (SIGUSR1), taken on a
// watcher thread instead of in a signal handler so the reaction may lock, log and join.
// block_stop_signals() and ignore_broken_pipes() run on the main thread before any
// other thread exists; the watcher's callback runs on its own thread, which only the
// watcher's owner can end (no signal from outside can).
#pragma once

#include <functional>
#include <memory>
#include <thread>

namespace merrowfen::base {

void block_stop_signals();

// A reader that went away (`merrowfen | tee log`, tee ended) makes writes fail with
// EPIPE instead of ending the program with SIGPIPE. Children get the default back.
void ignore_broken_pipes();

// Windows only: a stop that comes from neither a console nor a signal (the service
// manager's stop or shutdown) taken as `signal_number` would be; one that comes before the
// watcher exists is kept for it. Any thread.
void deliver_stop(int signal_number);

class StopSignalWatcher {
  public:
    // Throws ProcessError when the watcher cannot be set up. `on_reopen_logs` runs on
    // SIGUSR1 where there is one (log rotation); the signal's default would end the
    // program, so it is taken here whether or not a callback is given.
    explicit StopSignalWatcher(std::function<void(int signal_number)> on_stop,
                               std::function<void()> on_reopen_logs = {});
    ~StopSignalWatcher();
    StopSignalWatcher(const StopSignalWatcher&) = delete;
    StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

  private:
    struct Descriptors;  // the platform's handles (stop_signals_*.cpp)
    std::function<void(int)> on_stop_;
    std::function<void()> on_reopen_logs_;
    std::unique_ptr<Descriptors> descriptors_;
    std::thread thread_;
};

}  // namespace merrowfen::base
