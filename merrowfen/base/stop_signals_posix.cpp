// POSIX side of the stop watcher: the stop signals stay blocked in every thread and are
// read from a signalfd; the owner ends the watcher through an eventfd of its own, which
// no other process can reach (a signal could be sent by anyone).
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/error.hpp"
#include "base/fd_posix.hpp"
#include "base/stop_signals.hpp"

namespace merrowfen::base {
namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    return set;
}

}  // namespace

struct StopSignalWatcher::Descriptors {
    Fd signals;
    Fd wake;
};

void block_stop_signals() {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ignore_broken_pipes() {
    ::signal(SIGPIPE, SIG_IGN);
}

StopSignalWatcher::StopSignalWatcher(std::function<void(int)> on_stop,
                                     std::function<void()> on_reopen_logs)
    : on_stop_(std::move(on_stop)),
      on_reopen_logs_(std::move(on_reopen_logs)),
      descriptors_(std::make_unique<Descriptors>()) {
    const sigset_t set = stop_signals();
    descriptors_->signals = Fd(::signalfd(-1, &set, SFD_CLOEXEC));
    if (descriptors_->signals.get() < 0)
        throw ProcessError("signalfd() for the stop signals", errno);
    descriptors_->wake = Fd(::eventfd(0, EFD_CLOEXEC));
    if (descriptors_->wake.get() < 0) throw ProcessError("eventfd() for the stop watcher", errno);
    thread_ = std::thread([this] {
        pollfd fds[2] = {{descriptors_->signals.get(), POLLIN, 0},
                         {descriptors_->wake.get(), POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) continue;  // EINTR
            if (fds[1].revents != 0) return;
            if (fds[0].revents == 0) continue;
            signalfd_siginfo info{};
            if (::read(fds[0].fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
                continue;
            if (info.ssi_signo == SIGUSR1) {
                if (on_reopen_logs_) on_reopen_logs_();
                continue;
            }
            on_stop_(static_cast<int>(info.ssi_signo));
        }
    });
}

StopSignalWatcher::~StopSignalWatcher() {
    const std::uint64_t one = 1;
    while (::write(descriptors_->wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
}

}  // namespace merrowfen::base
