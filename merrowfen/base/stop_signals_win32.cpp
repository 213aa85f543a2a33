// Windows side of the stop watcher: Ctrl-C, Ctrl-Break, the console window closing,
// log-off and shutdown arrive at a console control handler on a thread the system
// makes; the handler only sets an event, and the watcher thread reacts as it does to
// SIGINT/SIGTERM on Linux. The owner ends the watcher through an event of its own.
#include <windows.h>

#include <atomic>
#include <csignal>

#include "base/error.hpp"
#include "base/stop_signals.hpp"
#include "base/win32.hpp"

namespace merrowfen::base {

using win32::Handle;

namespace {

// The console handler is a plain function; it finds the watcher's events here. Written
// by the watcher's constructor and destructor only.
std::atomic<HANDLE> stop_event{nullptr};
std::atomic<HANDLE> handled_event{nullptr};
std::atomic<int> stop_reason{0};
// A stop delivered before the watcher was made, or between two watchers.
std::atomic<bool> stop_pending{false};

// How long the system lets a handler of a closing console or an ending session run
// before it ends the process; the stop gets most of it.
constexpr DWORD SESSION_END_WAIT_MS = 4500;

BOOL WINAPI on_console_event(DWORD event) {
    const HANDLE stop = stop_event.load();
    if (!stop) return FALSE;
    const bool interactive = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    stop_reason = interactive ? SIGINT : SIGTERM;
    ::SetEvent(stop);
    // Returning from these ends the process at once: wait until the stop has run.
    if (!interactive) {
        if (const HANDLE handled = handled_event.load())
            ::WaitForSingleObject(handled, SESSION_END_WAIT_MS);
    }
    return TRUE;
}

}  // namespace

void deliver_stop(int signal_number) {
    stop_reason = signal_number;
    stop_pending = true;
    if (const HANDLE stop = stop_event.load()) ::SetEvent(stop);
}

struct StopSignalWatcher::Descriptors {
    Handle stop;
    Handle handled;
    Handle wake;
};

// Windows has no signal masks; the console handler is installed by the watcher.
void block_stop_signals() {}

// Windows has no SIGPIPE: a write to a closed pipe fails and is reported as such.
void ignore_broken_pipes() {}

// Windows has no SIGUSR1; a log is rotated there while the program is stopped.
StopSignalWatcher::StopSignalWatcher(std::function<void(int)> on_stop,
                                     std::function<void()> on_reopen_logs)
    : on_stop_(std::move(on_stop)),
      on_reopen_logs_(std::move(on_reopen_logs)),
      descriptors_(std::make_unique<Descriptors>()) {
    descriptors_->stop = Handle(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    descriptors_->handled = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    descriptors_->wake = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!descriptors_->stop || !descriptors_->handled || !descriptors_->wake)
        throw ProcessError(win32::error_text("CreateEventW() for the stop watcher"));
    stop_event = descriptors_->stop.get();
    handled_event = descriptors_->handled.get();
    if (stop_pending.load()) ::SetEvent(descriptors_->stop.get());
    if (!::SetConsoleCtrlHandler(&on_console_event, TRUE)) {
        stop_event = nullptr;
        handled_event = nullptr;
        throw ProcessError(win32::error_text("SetConsoleCtrlHandler()"));
    }
    thread_ = std::thread([this] {
        const HANDLE events[2] = {descriptors_->stop.get(), descriptors_->wake.get()};
        for (;;) {
            const DWORD which = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
            if (which != WAIT_OBJECT_0) return;  // woken by the owner, or a broken wait
            on_stop_(stop_reason.load());
            ::SetEvent(descriptors_->handled.get());
        }
    });
}

StopSignalWatcher::~StopSignalWatcher() {
    ::SetConsoleCtrlHandler(&on_console_event, FALSE);
    ::SetEvent(descriptors_->wake.get());
    thread_.join();
    stop_event = nullptr;
    handled_event = nullptr;
}

}  // namespace merrowfen::base
