// The tray icon on Linux: a StatusNotifierItem through libayatana-appindicator (its
// menu over D-Bus), which falls back by itself to an XEmbed icon where no
// StatusNotifierWatcher runs. GTK is used on the creating thread until the loop
// starts, and afterwards only on the loop's thread.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "app/systray/systray.hpp"
#include "base/error.hpp"

namespace merrowfen::app {

namespace fs = std::filesystem;

namespace {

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

// The PNG lives in a private directory of its own, removed with the icon.
class IconDirectory {
  public:
    IconDirectory() {
        std::string pattern = (fs::temp_directory_path() / "merrowfen-tray-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw base::FileError("mkdtemp for the tray icon failed");
        path_ = pattern;
    }
    ~IconDirectory() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    IconDirectory(const IconDirectory&) = delete;
    IconDirectory& operator=(const IconDirectory&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

void on_show(GtkMenuItem*, gpointer app) {
    static_cast<SystrayApp*>(app)->show_window();
}
void on_hide(GtkMenuItem*, gpointer app) {
    static_cast<SystrayApp*>(app)->hide_window();
}
void on_quit(GtkMenuItem*, gpointer app) {
    static_cast<SystrayApp*>(app)->quit_application();
}

gboolean quit_loop(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

fs::path write_green_image(const fs::path& dir) {
    GObjectPtr<GdkPixbuf> image(
        gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, TRAY_IMAGE_SIZE, TRAY_IMAGE_SIZE));
    if (!image) throw base::Error("could not make the tray image");
    gdk_pixbuf_fill(image.get(), 0x008000FF);  // CSS "green": red 0, green 128, blue 0
    const fs::path file = dir / "merrowfen-tray.png";
    GError* raw_error = nullptr;
    if (!gdk_pixbuf_save(image.get(), file.c_str(), "png", &raw_error, nullptr)) {
        std::unique_ptr<GError, GErrorFree> error(raw_error);
        throw base::FileError("could not save the tray image " + file.string() + ": " +
                              (error ? error->message : "unknown error"));
    }
    return file;
}

}  // namespace

struct TrayIcon {
    IconDirectory directory;
    GObjectPtr<AppIndicator> indicator;
    GObjectPtr<GtkWidget> menu;  // a floating reference sunk and held
};

bool has_graphical_session() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

std::shared_ptr<TrayIcon> create_tray_icon(SystrayApp& app) {
    if (!gtk_init_check(nullptr, nullptr))
        throw base::Error("GTK cannot open the display for the tray icon");
    auto icon = std::make_shared<TrayIcon>();
    const fs::path image = write_green_image(icon->directory.path());

    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    icon->menu.reset(menu);
    const struct {
        const char* label;
        void (*callback)(GtkMenuItem*, gpointer);
    } ENTRIES[] = {{"Anzeigen", on_show}, {"Verstecken", on_hide}, {"Beenden", on_quit}};
    for (const auto& entry : ENTRIES) {
        GtkWidget* item = gtk_menu_item_new_with_label(entry.label);
        g_signal_connect(item, "activate", G_CALLBACK(entry.callback), &app);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);

    icon->indicator.reset(
        app_indicator_new(TRAY_NAME, image.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    if (!icon->indicator) throw base::Error("could not create the tray icon");
    app_indicator_set_title(icon->indicator.get(), TRAY_TITLE);
    app_indicator_set_menu(icon->indicator.get(), GTK_MENU(menu));
    app_indicator_set_status(icon->indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
    return icon;
}

void run_tray_loop(TrayIcon& icon) {
    gtk_main();
    app_indicator_set_status(icon.indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
}

void stop_tray_loop(TrayIcon&) {
    g_idle_add(quit_loop, nullptr);
}

}  // namespace merrowfen::app
