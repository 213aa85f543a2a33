// The tray icon on Windows: Shell_NotifyIconW with an icon made from the same green
// 64 x 64 image, a hidden window that receives the icon's clicks, and the popup menu on
// a click. The window is created on the tray thread, since a window belongs to the
// thread that made it; it is a hidden top-level window, not a message-only one,
// because only top-level windows hear "TaskbarCreated" when Explorer restarts and the
// icon must then be added again. Its class name is fixed, so a test can find it. With
// MERROWFEN_TRAY_STATUS the window's title mirrors the icon's tip, which a test reads.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/systray/systray.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/win32.hpp"

namespace merrowfen::app {

namespace {

constexpr UINT TRAY_MESSAGE = WM_APP + 1;
constexpr UINT STOP_MESSAGE = WM_APP + 2;
constexpr UINT STATUS_MESSAGE = WM_APP + 3;
constexpr UINT_PTR ENTRY_SHOW = 1;
constexpr UINT_PTR ENTRY_HIDE = 2;
constexpr UINT_PTR ENTRY_QUIT = 3;
constexpr const wchar_t* WINDOW_CLASS = L"MerrowfenTrayWindow";

// The icon in one colour, or none when Windows cannot make it.
HICON try_make_icon(Rgb colour) {
    // 32-bit BGRA pixels of the colour (CSS green, 0 128 0, by default), fully opaque, and
    // an all-visible mask.
    const std::uint32_t bgra = 0xFF000000u | (std::uint32_t{colour.red} << 16) |
                               (std::uint32_t{colour.green} << 8) | colour.blue;
    std::vector<std::uint32_t> pixels(TRAY_IMAGE_SIZE * TRAY_IMAGE_SIZE, bgra);
    std::vector<std::uint8_t> mask(TRAY_IMAGE_SIZE * TRAY_IMAGE_SIZE / 8, 0);
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmColor = ::CreateBitmap(TRAY_IMAGE_SIZE, TRAY_IMAGE_SIZE, 1, 32, pixels.data());
    info.hbmMask = ::CreateBitmap(TRAY_IMAGE_SIZE, TRAY_IMAGE_SIZE, 1, 1, mask.data());
    HICON icon = info.hbmColor && info.hbmMask ? ::CreateIconIndirect(&info) : nullptr;
    if (info.hbmColor) ::DeleteObject(info.hbmColor);
    if (info.hbmMask) ::DeleteObject(info.hbmMask);
    return icon;
}

HICON make_icon(Rgb colour) {
    HICON icon = try_make_icon(colour);
    if (!icon) throw base::Error(base::win32::error_text("could not make the tray image"));
    return icon;
}

}  // namespace

struct TrayIcon {
    SystrayApp* app = nullptr;
    HICON image = nullptr;
    HMENU menu = nullptr;
    UINT taskbar_created = 0;  // the message Explorer broadcasts when it (re)starts
    std::wstring tip = base::win32::wide(TRAY_TITLE);  // the tray thread's

    // Shared between the tray thread and whoever stops the loop.
    std::mutex mutex;
    HWND window = nullptr;
    bool stop_requested = false;
    std::optional<TrayView> pending_status;  // the latest, taken by the tray thread

    ~TrayIcon() {
        if (menu) ::DestroyMenu(menu);
        if (image) ::DestroyIcon(image);
    }
};

namespace {

NOTIFYICONDATAW icon_data(const TrayIcon& icon, HWND window) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = 1;
    data.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
    data.uCallbackMessage = TRAY_MESSAGE;
    data.hIcon = icon.image;
    wcsncpy_s(data.szTip, icon.tip.c_str(), _TRUNCATE);
    return data;
}

// Without a taskbar (Explorer not running yet, as at an early log-in, or restarting)
// the icon cannot be added; at start it is tried for a few seconds, and after that it is
// added when Explorer announces itself. An icon that survived (an announcement without a
// restart) is taken away first, so the add cannot fail on it.
constexpr int START_ATTEMPTS = 20;
constexpr DWORD START_RETRY_MS = 250;

bool add_icon(const TrayIcon& icon, HWND window) {
    NOTIFYICONDATAW data = icon_data(icon, window);
    ::Shell_NotifyIconW(NIM_DELETE, &data);
    return ::Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
}

void add_icon_at_start(const TrayIcon& icon, HWND window) {
    for (int attempt = 1; attempt <= START_ATTEMPTS; ++attempt) {
        if (add_icon(icon, window)) return;
        if (attempt < START_ATTEMPTS) ::Sleep(START_RETRY_MS);
    }
    base::log::APP.info(
        "Tray-Symbol noch nicht angezeigt: keine Taskleiste; es erscheint, "
        "sobald sie bereit ist.");
}

// On the tray thread: the latest status, if one waits, as the icon's image and tip.
void apply_pending_status(TrayIcon& icon, HWND window) {
    std::optional<TrayView> view;
    {
        std::lock_guard lock(icon.mutex);
        view.swap(icon.pending_status);
    }
    if (!view) return;
    // A failure here keeps the old image and never ends the tray's loop.
    HICON image = try_make_icon(view->colour);
    if (!image) {
        base::log::APP.error(base::win32::error_text("could not make the tray image"));
        return;
    }
    if (icon.image) ::DestroyIcon(icon.image);
    icon.image = image;
    icon.tip = base::win32::wide(cut_title(view->title, WINDOWS_TIP_UNITS));
    NOTIFYICONDATAW data = icon_data(icon, window);
    ::Shell_NotifyIconW(NIM_MODIFY, &data);
    ::SetWindowTextW(window, icon.tip.c_str());
}

void run_entry(TrayIcon& icon, UINT_PTR entry) {
    if (entry == ENTRY_SHOW) icon.app->show_window();
    if (entry == ENTRY_HIDE) icon.app->hide_window();
    if (entry == ENTRY_QUIT) icon.app->quit_application();
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* icon = reinterpret_cast<TrayIcon*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!icon) return ::DefWindowProcW(window, message, wparam, lparam);
    if (message == TRAY_MESSAGE &&
        (LOWORD(lparam) == WM_RBUTTONUP || LOWORD(lparam) == WM_LBUTTONUP ||
         LOWORD(lparam) == WM_CONTEXTMENU)) {
        POINT at{};
        ::GetCursorPos(&at);
        // The menu closes when the user clicks elsewhere only if our window is in front,
        // and the WM_NULL afterwards lets the next click open it again.
        ::SetForegroundWindow(window);
        const UINT chosen =
            ::TrackPopupMenu(icon->menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y,
                             0, window, nullptr);
        ::PostMessageW(window, WM_NULL, 0, 0);
        run_entry(*icon, chosen);
        return 0;
    }
    if (message == WM_COMMAND) {  // an entry chosen by keyboard, or by a test
        run_entry(*icon, LOWORD(wparam));
        return 0;
    }
    if (message == STATUS_MESSAGE) {
        apply_pending_status(*icon, window);
        return 0;
    }
    if (message == STOP_MESSAGE) {
        ::PostQuitMessage(0);
        return 0;
    }
    if (icon->taskbar_created != 0 && message == icon->taskbar_created) {
        if (!add_icon(*icon, window))
            base::log::APP.error("Tray-Symbol konnte nicht angezeigt werden.");
        return 0;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

bool has_graphical_session() {
    return true;
}

std::shared_ptr<TrayIcon> create_tray_icon(SystrayApp& app) {
    auto icon = std::make_shared<TrayIcon>();
    icon->app = &app;
    icon->image = make_icon(TRAY_GREEN);
    icon->menu = ::CreatePopupMenu();
    if (!icon->menu) throw base::Error(base::win32::error_text("could not make the tray menu"));
    if (!::AppendMenuW(icon->menu, MF_STRING, ENTRY_SHOW, L"Anzeigen") ||
        !::AppendMenuW(icon->menu, MF_STRING, ENTRY_HIDE, L"Verstecken") ||
        !::AppendMenuW(icon->menu, MF_STRING, ENTRY_QUIT, L"Beenden"))
        throw base::Error(base::win32::error_text("could not make the tray menu"));
    icon->taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");
    return icon;
}

void run_tray_loop(TrayIcon& icon) {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = WINDOW_CLASS;
    ::RegisterClassW(&window_class);
    const HWND window =
        ::CreateWindowExW(0, WINDOW_CLASS, base::win32::wide(TRAY_NAME).c_str(), WS_OVERLAPPED, 0,
                          0, 0, 0, nullptr, nullptr, window_class.hInstance, nullptr);
    if (!window) {  // a failure in the loop ends the tray thread only
        // Without a desktop (a service's session, wine without a display) there is no
        // error code to name.
        const DWORD error = ::GetLastError();
        base::log::APP.error(
            error != 0 ? base::win32::error_text("Tray-Fenster konnte nicht erstellt werden", error)
                       : std::string("Tray-Fenster konnte nicht erstellt werden: kein Desktop"));
        return;
    }
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&icon));
    {
        std::lock_guard lock(icon.mutex);
        if (icon.stop_requested) {  // stopped before the loop ran
            ::DestroyWindow(window);
            return;
        }
        icon.window = window;
    }
    add_icon_at_start(icon, window);
    apply_pending_status(icon, window);  // a status given before the window was there
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    NOTIFYICONDATAW data = icon_data(icon, window);
    ::Shell_NotifyIconW(NIM_DELETE, &data);
    {
        std::lock_guard lock(icon.mutex);
        icon.window = nullptr;
    }
    ::DestroyWindow(window);
}

void show_tray_status(TrayIcon& icon, const TrayView& view) {
    std::lock_guard lock(icon.mutex);
    if (icon.stop_requested) return;
    // Only the newest counts: one waiting message carries whatever is latest then.
    const bool posted = icon.pending_status.has_value();
    icon.pending_status = view;
    if (icon.window && !posted) ::PostMessageW(icon.window, STATUS_MESSAGE, 0, 0);
}

void stop_tray_loop(TrayIcon& icon) {
    std::lock_guard lock(icon.mutex);
    icon.stop_requested = true;
    if (icon.window) ::PostMessageW(icon.window, STOP_MESSAGE, 0, 0);
}

}  // namespace merrowfen::app
