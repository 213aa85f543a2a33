// The tray icon on Linux, as the program sees it: the GTK part is a module of its own
// (merrowfen-tray-gtk.so beside the executable), loaded only when there is a desktop,
// so a server never maps GTK and the libraries it pulls in. The module is found next to
// the executable itself (/proc/self/exe), never through a search path someone else
// could set. A module that is missing or does not load is logged, and the program runs
// on without the icon; a module that loads but cannot make the icon fails start-up.
#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "app/systray/systray.hpp"
#include "app/systray/tray_module.h"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/system_library.hpp"
#include "base/text.hpp"

namespace merrowfen::app {

namespace fs = std::filesystem;
namespace log = base::log;

namespace {

struct TrayModule {
    MerrowfenTrayCreate create = nullptr;
    MerrowfenTrayRun run = nullptr;
    MerrowfenTrayStop stop = nullptr;
    MerrowfenTrayDestroy destroy = nullptr;
    MerrowfenTraySetStatus set_status = nullptr;
};

void log_unusable_module(const fs::path& file, const std::string& why) {
    log::APP.error("Tray-Modul " + base::utf8_of(file) + " nicht nutzbar: " + why +
                   "; Merrowfen läuft ohne Tray-Symbol.");
}

// The module's functions, or nothing (logged) when it cannot be loaded. The module stays
// loaded for the life of the process: GTK and GLib register types and handlers that
// must not go away while the process runs, so it is never closed.
std::optional<TrayModule> load_tray_module() {
    std::error_code ec;
    const fs::path exe = fs::canonical("/proc/self/exe", ec);
    if (ec) {
        log_unusable_module(TRAY_MODULE_FILE, "/proc/self/exe: " + ec.message());
        return std::nullopt;
    }
    const fs::path file = exe.parent_path() / TRAY_MODULE_FILE;
    // An absolute path: nothing is searched.
    std::string why;
    const auto library = base::try_open_library(file.string(), why);
    if (!library) {
        log_unusable_module(file, why);
        return std::nullopt;
    }
    TrayModule module;
    const auto symbol = [&](const char* name) -> void* {
        void* address = library->find_symbol(name, why);
        if (!address) log_unusable_module(file, std::string(name) + ": " + why);
        return address;
    };
    module.create = reinterpret_cast<MerrowfenTrayCreate>(symbol("merrowfen_tray_create"));
    if (!module.create) return std::nullopt;
    module.run = reinterpret_cast<MerrowfenTrayRun>(symbol("merrowfen_tray_run"));
    if (!module.run) return std::nullopt;
    module.stop = reinterpret_cast<MerrowfenTrayStop>(symbol("merrowfen_tray_stop"));
    if (!module.stop) return std::nullopt;
    module.destroy = reinterpret_cast<MerrowfenTrayDestroy>(symbol("merrowfen_tray_destroy"));
    if (!module.destroy) return std::nullopt;
    module.set_status =
        reinterpret_cast<MerrowfenTraySetStatus>(symbol("merrowfen_tray_set_status"));
    if (!module.set_status) return std::nullopt;
    return module;
}

void module_show(void* app) {
    static_cast<SystrayApp*>(app)->show_window();
}
void module_hide(void* app) {
    static_cast<SystrayApp*>(app)->hide_window();
}
void module_quit(void* app) {
    static_cast<SystrayApp*>(app)->quit_application();
}
void module_log(void*, int level, const char* message) {
    if (level >= MERROWFEN_TRAY_LOG_ERROR)
        log::APP.error(message);
    else if (level == MERROWFEN_TRAY_LOG_INFO)
        log::APP.info(message);
    else
        log::APP.debug(message);
}

}  // namespace

struct TrayIcon {
    TrayModule module;
    MerrowfenTray* tray = nullptr;  // owned: given back to the module's destroy

    TrayIcon(const TrayModule& m, MerrowfenTray* t) : module(m), tray(t) {}
    ~TrayIcon() { module.destroy(tray); }
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;
};

bool has_graphical_session() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

std::shared_ptr<TrayIcon> create_tray_icon(SystrayApp& app) {
    const auto module = load_tray_module();
    if (!module) return nullptr;
    const MerrowfenTrayCallbacks callbacks{.context = &app,
                                           .show_window = module_show,
                                           .hide_window = module_hide,
                                           .quit_application = module_quit,
                                           .log = module_log};
    std::array<char, 1024> error{};
    MerrowfenTray* tray =
        module->create(MERROWFEN_TRAY_ABI_VERSION, &callbacks, error.data(), error.size());
    if (!tray) throw base::Error(error.data());
    return std::make_shared<TrayIcon>(*module, tray);
}

void run_tray_loop(TrayIcon& icon) {
    icon.module.run(icon.tray);
}

void stop_tray_loop(TrayIcon& icon) {
    icon.module.stop(icon.tray);
}

void show_tray_status(TrayIcon& icon, const TrayView& view) {
    // StatusNotifierItem and XEmbed show the whole title.
    icon.module.set_status(icon.tray, view.colour.red, view.colour.green, view.colour.blue,
                           view.title.c_str());
}

}  // namespace merrowfen::app
