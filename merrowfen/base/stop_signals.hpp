// stop_signals.hpp — the way a service manager or a terminal stops the program
// (SIGTERM, SIGINT), taken on a watcher thread instead of in a signal handler so the
// reaction may lock, log and join. block_stop_signals() runs on the main thread before
// any other thread exists; the watcher's callback runs on its own thread.
#pragma once

#include <functional>
#include <thread>

namespace merrowfen::base {

void block_stop_signals();

class StopSignalWatcher {
  public:
    explicit StopSignalWatcher(std::function<void(int signal_number)> on_stop);
    ~StopSignalWatcher();
    StopSignalWatcher(const StopSignalWatcher&) = delete;
    StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

  private:
    std::function<void(int)> on_stop_;
    std::thread thread_;
};

}  // namespace merrowfen::base
