// The tray module on Linux (merrowfen-tray-gtk.so): a StatusNotifierItem through
// libayatana-appindicator (its menu over D-Bus), which falls back by itself to an XEmbed
// icon where no StatusNotifierWatcher runs. Everything GTK, GLib and ayatana is done on
// the tray thread, which creates the icon and then runs the loop; nothing else in the
// process iterates GLib's default main context.
//
// The session bus is connected synchronously before the indicator is made. The
// indicator asks for the bus and starts watching the watcher's name at once, both
// asynchronously; when the watcher is already on the bus and the name watch answers
// before the indicator's own connection has arrived, ayatana builds its watcher proxy on
// a null connection (GLib-GIO-CRITICAL "g_dbus_proxy_new: assertion
// 'G_IS_DBUS_CONNECTION (connection)' failed") and never registers the item. With the
// connection made first, both requests find it ready, but GLib still answers each of
// them from a worker thread of its own, so on a loaded machine the name watch can win
// all the same. ayatana says so only by that critical message, and the message is the
// one sign we get: the tray catches it, lays the broken indicator to rest and makes a
// new one, whose requests meet a bus and worker threads that are ready by then.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "app/systray/tray_module.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* NAME = "MeinApp";
constexpr const char* TITLE = "Meine Anwendung";
constexpr int IMAGE_SIZE = 64;
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
// New indicators after a lost registration; each one loses only if the race is lost again.
constexpr int MAX_REMAKES = 5;

struct GObjectUnref {
    void operator()(gpointer object) const noexcept {
        if (object) g_object_unref(object);
    }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* e) const noexcept { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// The PNG lives in a private directory of its own, removed with the icon.
struct IconDirectory {
    fs::path path;
    IconDirectory() {
        std::error_code ec;
        std::string pattern = (fs::temp_directory_path(ec) / "merrowfen-tray-XXXXXX").string();
        if (!ec && ::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~IconDirectory() { remove(); }
    IconDirectory(const IconDirectory&) = delete;
    IconDirectory& operator=(const IconDirectory&) = delete;
    void remove() {
        std::error_code ignored;
        if (!path.empty()) fs::remove_all(path, ignored);
        path.clear();
    }
};

}  // namespace

struct MerrowfenTray {
    MerrowfenTrayCallbacks callbacks{};
    IconDirectory directory;
    GObjectPtr<GDBusConnection> bus;  // absent without a session bus (then XEmbed only)
    GObjectPtr<GtkWidget> menu;       // a floating reference sunk and held
    GObjectPtr<AppIndicator> indicator;
    std::string image;
    std::string title = TITLE;
    unsigned images_made = 1;  // each new image gets a new name, so hosts load it anew
    std::atomic<bool> stopped{false};
    guint watcher_watch = 0;
    guint gio_log_handler = 0;
    guint remake_source = 0;
    int remakes = 0;
    bool told_no_host = false;

    void log(int level, const std::string& message) const {
        callbacks.log(callbacks.context, level, message.c_str());
    }
};

namespace {

void on_show(GtkMenuItem*, gpointer tray) {
    auto* t = static_cast<MerrowfenTray*>(tray);
    t->callbacks.show_window(t->callbacks.context);
}
void on_hide(GtkMenuItem*, gpointer tray) {
    auto* t = static_cast<MerrowfenTray*>(tray);
    t->callbacks.hide_window(t->callbacks.context);
}
void on_quit(GtkMenuItem*, gpointer tray) {
    auto* t = static_cast<MerrowfenTray*>(tray);
    t->callbacks.quit_application(t->callbacks.context);
}

gboolean quit_loop(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

void copy_error(const std::string& text, char* error, size_t error_size) {
    if (error && error_size > 0) std::snprintf(error, error_size, "%s", text.c_str());
}

// Writes the image in one colour; returns its path, or an empty path with the reason in
// `why`.
fs::path write_image(const fs::path& dir, const std::string& name, guint32 rgba, std::string& why) {
    if (dir.empty()) {
        why = "mkdtemp for the tray icon failed";
        return {};
    }
    GObjectPtr<GdkPixbuf> image(
        gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, IMAGE_SIZE, IMAGE_SIZE));
    if (!image) {
        why = "could not make the tray image";
        return {};
    }
    gdk_pixbuf_fill(image.get(), rgba);
    fs::path file = dir / name;
    GError* raw_error = nullptr;
    if (!gdk_pixbuf_save(image.get(), file.c_str(), "png", &raw_error, nullptr)) {
        GErrorPtr error(raw_error);
        why = "could not save the tray image " + file.string() + ": " +
              (error ? error->message : "unknown error");
        return {};
    }
    return file;
}

// True when an XEmbed tray (a system tray manager) holds its selection on this screen.
bool has_xembed_tray() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display),
                              gdk_x11_get_xatom_by_name_for_display(display, selection.c_str())) !=
           None;
}

// Said once: without a host the icon is nowhere, and a user looking for it learns why.
void tell_no_host_once(MerrowfenTray& tray) {
    if (tray.told_no_host || has_xembed_tray()) return;
    tray.told_no_host = true;
    tray.log(MERROWFEN_TRAY_LOG_INFO,
             "Kein Tray-Host (StatusNotifierWatcher oder XEmbed-Tray): das Tray-Symbol "
             "erscheint, sobald einer startet.");
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer tray) {
    static_cast<MerrowfenTray*>(tray)->log(MERROWFEN_TRAY_LOG_DEBUG,
                                           "StatusNotifierWatcher ist auf dem Bus.");
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer tray) {
    tell_no_host_once(*static_cast<MerrowfenTray*>(tray));
}

void on_connection_changed(AppIndicator*, gboolean connected, gpointer tray) {
    static_cast<MerrowfenTray*>(tray)->log(
        MERROWFEN_TRAY_LOG_DEBUG, connected ? "Tray-Symbol beim StatusNotifierWatcher angemeldet."
                                            : "Tray-Symbol vom StatusNotifierWatcher getrennt.");
}

// The indicator with its title, menu and status; false with the reason in `why`.
bool make_indicator(MerrowfenTray& tray, std::string& why) {
    tray.indicator.reset(
        app_indicator_new(NAME, tray.image.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    if (!tray.indicator) {
        why = "could not create the tray icon";
        return false;
    }
    g_signal_connect(tray.indicator.get(), "connection-changed", G_CALLBACK(on_connection_changed),
                     &tray);
    app_indicator_set_title(tray.indicator.get(), tray.title.c_str());
    app_indicator_set_menu(tray.indicator.get(), GTK_MENU(tray.menu.get()));
    app_indicator_set_status(tray.indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
    return true;
}

void drop_indicator(MerrowfenTray& tray) {
    if (!tray.indicator) return;
    app_indicator_set_status(tray.indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
    g_signal_handlers_disconnect_by_data(tray.indicator.get(), &tray);
    tray.indicator.reset();
}

gboolean remake_indicator(gpointer data) {
    auto& tray = *static_cast<MerrowfenTray*>(data);
    tray.remake_source = 0;
    if (!tray.indicator) return G_SOURCE_REMOVE;
    if (tray.remakes++ >= MAX_REMAKES) {
        if (tray.remakes == MAX_REMAKES + 1)
            tray.log(MERROWFEN_TRAY_LOG_ERROR,
                     "Tray-Symbol: die Anmeldung beim StatusNotifierWatcher ist " +
                         std::to_string(MAX_REMAKES + 1) +
                         "-mal verloren gegangen; Merrowfen läuft ohne Tray-Symbol weiter.");
        return G_SOURCE_REMOVE;
    }
    tray.log(MERROWFEN_TRAY_LOG_DEBUG,
             "Tray-Symbol: die Anmeldung beim StatusNotifierWatcher ging verloren (die "
             "Bus-Antworten kamen in falscher Reihenfolge); das Symbol wird neu angelegt.");
    // The broken indicator keeps a reference of its own that ayatana never gives back
    // (it was meant for the proxy's answer), so it is disposed explicitly: its name
    // watch and its object on the bus go now, not never, and a bus answer that reaches
    // it later finds nothing left to register.
    g_signal_handlers_disconnect_by_data(tray.indicator.get(), &tray);
    g_object_run_dispose(G_OBJECT(tray.indicator.get()));
    tray.indicator.reset();
    std::string why;
    if (!make_indicator(tray, why))
        tray.log(MERROWFEN_TRAY_LOG_ERROR,
                 "Tray-Symbol nicht neu anlegbar: " + why + "; Merrowfen läuft ohne Tray-Symbol.");
    return G_SOURCE_REMOVE;
}

// ayatana's lost registration shows only as this critical of GIO's; everything else of
// GIO's goes on to GLib's own handler unchanged.
void on_gio_message(const gchar* domain, GLogLevelFlags level, const gchar* message,
                    gpointer data) {
    auto& tray = *static_cast<MerrowfenTray*>(data);
    const bool lost_registration = (level & G_LOG_LEVEL_CRITICAL) && message &&
                                   std::strstr(message, "g_dbus_proxy_new") &&
                                   std::strstr(message, "G_IS_DBUS_CONNECTION");
    // Only the tray thread, which owns the default context while it runs the loop,
    // touches the tray's fields.
    if (lost_registration && g_main_context_is_owner(g_main_context_default())) {
        if (!tray.remake_source) tray.remake_source = g_idle_add(remake_indicator, &tray);
        return;
    }
    g_log_default_handler(domain, level, message, nullptr);
}

void stop_watching(MerrowfenTray& tray) {
    if (tray.watcher_watch) g_bus_unwatch_name(tray.watcher_watch);
    tray.watcher_watch = 0;
    if (tray.remake_source) g_source_remove(tray.remake_source);
    tray.remake_source = 0;
    if (tray.gio_log_handler) g_log_remove_handler("GLib-GIO", tray.gio_log_handler);
    tray.gio_log_handler = 0;
}

struct StatusChange {
    MerrowfenTray* tray;
    guint32 rgba;
    std::string title;
};

// On the tray thread: a new image file under a new name (a host that caches by name
// would keep the old colour), then the old one goes.
gboolean apply_status(gpointer data) {
    const auto& change = *static_cast<StatusChange*>(data);
    MerrowfenTray& tray = *change.tray;
    if (tray.stopped) return G_SOURCE_REMOVE;
    std::string why;
    const std::string name = "merrowfen-tray-" + std::to_string(++tray.images_made) + ".png";
    const fs::path file = write_image(tray.directory.path, name, change.rgba, why);
    if (file.empty()) {
        tray.log(MERROWFEN_TRAY_LOG_ERROR, "Tray-Symbol: " + why);
        return G_SOURCE_REMOVE;
    }
    const std::string old_image = tray.image;
    tray.image = file.string();
    tray.title = change.title;
    if (tray.indicator) {
        app_indicator_set_icon_full(tray.indicator.get(), tray.image.c_str(), tray.title.c_str());
        app_indicator_set_title(tray.indicator.get(), tray.title.c_str());
    }
    std::error_code ignored;
    if (old_image != tray.image) fs::remove(old_image, ignored);
    return G_SOURCE_REMOVE;
}

void free_status(gpointer data) {
    const std::unique_ptr<StatusChange> owned(static_cast<StatusChange*>(data));
}

}  // namespace

extern "C" {

MerrowfenTray* merrowfen_tray_create(int abi_version, const MerrowfenTrayCallbacks* callbacks,
                                     char* error, size_t error_size) {
    if (abi_version != MERROWFEN_TRAY_ABI_VERSION || !callbacks) {
        copy_error("the tray module speaks interface version " +
                       std::to_string(MERROWFEN_TRAY_ABI_VERSION) + ", the program " +
                       std::to_string(abi_version),
                   error, error_size);
        return nullptr;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        copy_error("GTK cannot open the display for the tray icon", error, error_size);
        return nullptr;
    }
    auto tray = std::make_unique<MerrowfenTray>();
    tray->callbacks = *callbacks;

    GError* raw_error = nullptr;
    tray->bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    if (!tray->bus) {
        // ayatana then shows the icon in an XEmbed tray, if there is one.
        GErrorPtr bus_error(raw_error);
        tray->log(MERROWFEN_TRAY_LOG_INFO,
                  std::string("Keine D-Bus-Sitzung für das Tray-Symbol: ") +
                      (bus_error ? bus_error->message : "unknown error"));
        tell_no_host_once(*tray);
    }

    std::string why;
    // CSS "green": red 0, green 128, blue 0
    tray->image = write_image(tray->directory.path, "merrowfen-tray.png", 0x008000FF, why).string();
    if (tray->image.empty()) {
        copy_error(why, error, error_size);
        return nullptr;
    }

    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    tray->menu.reset(menu);
    const struct {
        const char* label;
        void (*callback)(GtkMenuItem*, gpointer);
    } entries[] = {{"Anzeigen", on_show}, {"Verstecken", on_hide}, {"Beenden", on_quit}};
    for (const auto& entry : entries) {
        GtkWidget* item = gtk_menu_item_new_with_label(entry.label);
        g_signal_connect(item, "activate", G_CALLBACK(entry.callback), tray.get());
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);

    tray->gio_log_handler = g_log_set_handler(
        "GLib-GIO",
        static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
        on_gio_message, tray.get());
    if (!make_indicator(*tray, why)) {
        stop_watching(*tray);
        copy_error(why, error, error_size);
        return nullptr;
    }

    if (tray->bus)
        tray->watcher_watch = g_bus_watch_name_on_connection(
            tray->bus.get(), WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
            on_watcher_vanished, tray.get(), nullptr);
    return tray.release();
}

void merrowfen_tray_run(MerrowfenTray* tray) {
    gtk_main();
    tray->stopped = true;
    // The icon goes away with its loop, on this thread: the program may end right after
    // the loop has, and its image file must not outlive it.
    stop_watching(*tray);
    drop_indicator(*tray);
    tray->menu.reset();
    tray->directory.remove();
}

void merrowfen_tray_stop(MerrowfenTray* tray) {
    if (tray) tray->stopped = true;
    g_idle_add(quit_loop, nullptr);
}

void merrowfen_tray_set_status(MerrowfenTray* tray, unsigned char red, unsigned char green,
                               unsigned char blue, const char* title) {
    if (!tray || tray->stopped) return;
    auto change = std::make_unique<StatusChange>(StatusChange{
        .tray = tray,
        .rgba = (guint32{red} << 24) | (guint32{green} << 16) | (guint32{blue} << 8) | 0xFFu,
        .title = title ? title : ""});
    // Only the tray thread touches GTK: the change waits in its loop, and the caller
    // goes on at once. The idle source owns the change from here.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, apply_status, change.release(), free_status);
}

void merrowfen_tray_destroy(MerrowfenTray* tray) {
    const std::unique_ptr<MerrowfenTray> owned(tray);  // handed out by merrowfen_tray_create
    if (!owned) return;
    stop_watching(*owned);
    if (owned->indicator) g_signal_handlers_disconnect_by_data(owned->indicator.get(), tray);
}

}  // extern "C"
