#include "app/systray/systray.hpp"

#include <future>

#include "base/console.hpp"

namespace merrowfen::app {

SystrayApp::SystrayApp(std::function<void()> shutdown) : shutdown_(std::move(shutdown)) {}

SystrayApp::~SystrayApp() = default;

void SystrayApp::create_systray() {
    icon = create_tray_icon(*this);
}

std::thread::id SystrayApp::start_systray_thread() {
    {
        std::lock_guard lock(loop_mutex_);
        loop_running_ = true;
    }
    // GTK and its D-Bus work belong to one thread: the icon is made on the thread that
    // runs its loop. The task carries a failure of the making back to this thread.
    std::packaged_task<void()> create([this] { create_systray(); });
    auto created = create.get_future();
    // The thread holds the app: the menu's callbacks may run until the loop ends.
    std::thread loop([self = shared_from_this(), create = std::move(create)]() mutable {
        create();
        if (self->icon) run_tray_loop(*self->icon);
        std::lock_guard lock(self->loop_mutex_);
        self->loop_running_ = false;
        self->loop_ended_.notify_all();
    });
    const auto id = loop.get_id();
    loop.detach();
    created.get();
    return id;
}

void SystrayApp::stop(std::chrono::milliseconds timeout) {
    if (!icon) return;
    stop_tray_loop(*icon);
    std::unique_lock lock(loop_mutex_);
    loop_ended_.wait_for(lock, timeout, [this] { return !loop_running_; });
}

void SystrayApp::show_status(const TrayView& view) {
    // Once stopped the platform part drops it (the module, the window's stop flag).
    if (icon) show_tray_status(*icon, view);
}

void SystrayApp::show_window() {
    base::console::print_line("Fenster anzeigen");
}

void SystrayApp::hide_window() {
    base::console::print_line("Fenster verstecken");
}

void SystrayApp::quit_application() {
    base::console::print_line("Anwendung beenden");
    running = false;
    if (icon) stop_tray_loop(*icon);
    shutdown_();
}

}  // namespace merrowfen::app
