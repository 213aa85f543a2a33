// systray.hpp — the tray icon "MeinApp" with its three-entry menu. The image, menu and
// icon are made on the tray thread, a thread of its own that never keeps the process
// alive, which then runs the icon's event loop; the menu's callbacks run there.
// start_systray_thread() waits until the icon is made, so a failure still ends start-up.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "app/tray_status.hpp"

namespace merrowfen::app {

inline constexpr const char* TRAY_NAME = "MeinApp";
inline constexpr const char* TRAY_TITLE = "Meine Anwendung";
inline constexpr int TRAY_IMAGE_SIZE = 64;
// Linux: the module with the GTK part, beside the executable (loaded on a desktop only).
inline constexpr const char* TRAY_MODULE_FILE = "merrowfen-tray-gtk.so";

struct TrayIcon;  // the platform's icon, menu and image (systray_*.cpp)

class SystrayApp : public std::enable_shared_from_this<SystrayApp> {
  public:
    // `shutdown` ends the program's scheduler run; called by quit_application.
    explicit SystrayApp(std::function<void()> shutdown);
    ~SystrayApp();
    SystrayApp(const SystrayApp&) = delete;
    SystrayApp& operator=(const SystrayApp&) = delete;

    // Builds the image, the menu and the icon, on the tray thread. Throws base::Error
    // when it cannot; leaves `icon` absent (logged) when the platform has no tray here.
    void create_systray();
    // A new, detached thread that calls create_systray() and then runs the event loop;
    // returns once the icon is made, and rethrows a failure of create_systray().
    std::thread::id start_systray_thread();
    // Ends the event loop (from any thread) and waits up to `timeout` for it to end.
    void stop(std::chrono::milliseconds timeout);

    void show_window();
    void hide_window();
    void quit_application();
    // The colour and title of MERROWFEN_TRAY_STATUS (any thread; never waits for the
    // tray thread, which carries it out). Nothing without an icon.
    void show_status(const TrayView& view);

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

// Platform parts, called by SystrayApp on the tray thread (stop_tray_loop excepted).
// create_tray_icon returns nothing when the tray facility itself is missing.
std::shared_ptr<TrayIcon> create_tray_icon(SystrayApp& app);
void run_tray_loop(TrayIcon& icon);
void stop_tray_loop(TrayIcon& icon);                          // any thread
void show_tray_status(TrayIcon& icon, const TrayView& view);  // any thread

}  // namespace merrowfen::app
