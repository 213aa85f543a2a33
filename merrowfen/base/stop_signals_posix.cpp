#include <pthread.h>
#include <signal.h>

#include "base/stop_signals.hpp"

namespace merrowfen::base {
namespace {

// SIGUSR2 is private: the watcher's destructor sends it to end the watcher thread.
sigset_t watched_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR2);
    return set;
}

}  // namespace

void block_stop_signals() {
    const sigset_t set = watched_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignalWatcher::StopSignalWatcher(std::function<void(int)> on_stop)
    : on_stop_(std::move(on_stop)) {
    thread_ = std::thread([this] {
        const sigset_t set = watched_signals();
        for (;;) {
            int number = 0;
            if (sigwait(&set, &number) != 0) continue;
            if (number == SIGUSR2) return;
            on_stop_(number);
        }
    });
}

StopSignalWatcher::~StopSignalWatcher() {
    pthread_kill(thread_.native_handle(), SIGUSR2);
    thread_.join();
}

}  // namespace merrowfen::base
