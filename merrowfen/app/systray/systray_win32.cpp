// The tray icon on Windows: Shell_NotifyIconW with an icon made from the same green
// 64 x 64 image, a hidden message window that receives the icon's clicks, and the
// popup menu on a right click. Everything lives on the tray thread after creation:
// the window is created there, since a window belongs to the thread that made it.
#include <shellapi.h>
#include <windows.h>

#include <string>
#include <vector>

#include "app/systray/systray.hpp"
#include "base/error.hpp"

namespace merrowfen::app {

namespace {

constexpr UINT TRAY_MESSAGE = WM_APP + 1;
constexpr UINT_PTR ENTRY_SHOW = 1;
constexpr UINT_PTR ENTRY_HIDE = 2;
constexpr UINT_PTR ENTRY_QUIT = 3;
constexpr const wchar_t* WINDOW_CLASS = L"MerrowfenTrayWindow";

HICON make_green_icon() {
    // 32-bit BGRA pixels of CSS green (0, 128, 0), fully opaque, and an all-visible mask.
    std::vector<std::uint32_t> pixels(TRAY_IMAGE_SIZE * TRAY_IMAGE_SIZE, 0xFF008000u);
    std::vector<std::uint8_t> mask(TRAY_IMAGE_SIZE * TRAY_IMAGE_SIZE / 8, 0);
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmColor = ::CreateBitmap(TRAY_IMAGE_SIZE, TRAY_IMAGE_SIZE, 1, 32, pixels.data());
    info.hbmMask = ::CreateBitmap(TRAY_IMAGE_SIZE, TRAY_IMAGE_SIZE, 1, 1, mask.data());
    HICON icon = ::CreateIconIndirect(&info);
    ::DeleteObject(info.hbmColor);
    ::DeleteObject(info.hbmMask);
    if (!icon) throw base::Error("could not make the tray image");
    return icon;
}

}  // namespace

struct TrayIcon {
    SystrayApp* app = nullptr;
    HICON image = nullptr;
    HMENU menu = nullptr;
    HWND window = nullptr;
    DWORD thread = 0;
    ~TrayIcon() {
        if (menu) ::DestroyMenu(menu);
        if (image) ::DestroyIcon(image);
    }
};

namespace {

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* icon = reinterpret_cast<TrayIcon*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == TRAY_MESSAGE && icon &&
        (LOWORD(lparam) == WM_RBUTTONUP || LOWORD(lparam) == WM_LBUTTONUP)) {
        POINT at;
        ::GetCursorPos(&at);
        ::SetForegroundWindow(window);
        const UINT chosen = ::TrackPopupMenu(icon->menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, at.x,
                                             at.y, 0, window, nullptr);
        if (chosen == ENTRY_SHOW) icon->app->show_window();
        if (chosen == ENTRY_HIDE) icon->app->hide_window();
        if (chosen == ENTRY_QUIT) icon->app->quit_application();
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
    icon->image = make_green_icon();
    icon->menu = ::CreatePopupMenu();
    if (!icon->menu) throw base::Error("could not make the tray menu");
    ::AppendMenuW(icon->menu, MF_STRING, ENTRY_SHOW, L"Anzeigen");
    ::AppendMenuW(icon->menu, MF_STRING, ENTRY_HIDE, L"Verstecken");
    ::AppendMenuW(icon->menu, MF_STRING, ENTRY_QUIT, L"Beenden");
    return icon;
}

void run_tray_loop(TrayIcon& icon) {
    icon.thread = ::GetCurrentThreadId();
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = WINDOW_CLASS;
    ::RegisterClassW(&window_class);
    icon.window = ::CreateWindowW(WINDOW_CLASS, L"MeinApp", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  window_class.hInstance, nullptr);
    if (!icon.window) return;  // a failure in the loop ends the tray thread only
    ::SetWindowLongPtrW(icon.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&icon));
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = icon.window;
    data.uID = 1;
    data.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
    data.uCallbackMessage = TRAY_MESSAGE;
    data.hIcon = icon.image;
    wcsncpy_s(data.szTip, L"Meine Anwendung", _TRUNCATE);
    ::Shell_NotifyIconW(NIM_ADD, &data);
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    ::Shell_NotifyIconW(NIM_DELETE, &data);
    ::DestroyWindow(icon.window);
}

void stop_tray_loop(TrayIcon& icon) {
    if (icon.thread != 0) ::PostThreadMessageW(icon.thread, WM_QUIT, 0, 0);
}

}  // namespace merrowfen::app
