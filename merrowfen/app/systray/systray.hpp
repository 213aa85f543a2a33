// systray.hpp — the tray icon "MeinApp" with its three-entry menu. The image, menu and
// icon are made on the thread that calls start_systray_thread(); the icon's event loop
// runs on a thread of its own that never keeps the process alive, and the menu's
// callbacks run there.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace merrowfen::app {

inline constexpr const char* TRAY_NAME = "MeinApp";
inline constexpr const char* TRAY_TITLE = "Meine Anwendung";
inline constexpr int TRAY_IMAGE_SIZE = 64;

struct TrayIcon;  // the platform's icon, menu and image (systray_*.cpp)

class SystrayApp : public std::enable_shared_from_this<SystrayApp> {
  public:
    // `shutdown` ends the program's scheduler run; called by quit_application.
    explicit SystrayApp(std::function<void()> shutdown);
    ~SystrayApp();
    SystrayApp(const SystrayApp&) = delete;
    SystrayApp& operator=(const SystrayApp&) = delete;

    // Builds the image, the menu and the icon. Throws base::Error when it cannot.
    void create_systray();
    // create_systray() on this thread, then the event loop on a new, detached thread.
    std::thread::id start_systray_thread();
    // Ends the event loop (from any thread) and waits up to `timeout` for it to end.
    void stop(std::chrono::milliseconds timeout);

    void show_window();
    void hide_window();
    void quit_application();

    std::shared_ptr<TrayIcon> icon;  // absent until created
    std::atomic<bool> running{true};

  private:
    std::function<void()> shutdown_;
    std::mutex loop_mutex_;
    std::condition_variable loop_ended_;
    bool loop_running_ = false;
};

// True when there is a desktop to show an icon on (X11 or Wayland; always on Windows).
bool has_graphical_session();

// Platform parts, called by SystrayApp.
std::shared_ptr<TrayIcon> create_tray_icon(SystrayApp& app);
void run_tray_loop(TrayIcon& icon);
void stop_tray_loop(TrayIcon& icon);  // any thread

}  // namespace merrowfen::app
