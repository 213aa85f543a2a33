// Drives the program's tray icon from outside, as a test needs it: finds the icon's
// window by its class and
//   select N    opens the icon's real menu as a right click does and moves down N
//               entries with the arrow key, then presses Return (a menu's entries cannot
//               be read from another process under wine, but they can be walked)
//   choose N    sends the command of entry N (1-3) as the menu would
//   taskbar     announces a (re)started taskbar, as Explorer does after a restart
//   title       prints the window's title (UTF-8), which mirrors the icon's tip
// Exits 0 when it could do that, 1 when the window or the menu is not there (yet), 2
// for bad use.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr UINT TRAY_MESSAGE = WM_APP + 1;

int select_entry(HWND tray, long downs) {
    ::PostMessageW(tray, TRAY_MESSAGE, 1, WM_RBUTTONUP);
    for (int i = 0; i < 100; ++i) {
        if (const HWND menu = ::FindWindowW(L"#32768", nullptr); menu && ::IsWindowVisible(menu)) {
            for (long n = 0; n < downs; ++n) ::PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
            ::PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
            return 0;
        }
        ::Sleep(100);
    }
    return 1;
}

int print_title(HWND tray) {
    std::vector<wchar_t> title(512);
    const int length = ::GetWindowTextW(tray, title.data(), static_cast<int>(title.size()));
    std::string utf8(static_cast<std::size_t>(length) * 4 + 1, '\0');
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, title.data(), length, utf8.data(),
                                            static_cast<int>(utf8.size()), nullptr, nullptr);
    utf8.resize(static_cast<std::size_t>(bytes));
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    const HWND tray = ::FindWindowW(L"MerrowfenTrayWindow", nullptr);
    if (!tray) return 1;
    const std::wstring mode = argv[1];
    if (mode == L"select" && argc == 3)
        return select_entry(tray, std::wcstol(argv[2], nullptr, 10));
    if (mode == L"taskbar")
        return ::PostMessageW(tray, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0) ? 0 : 1;
    if (mode == L"title") return print_title(tray);
    if (mode == L"choose" && argc == 3) {
        const long entry = std::wcstol(argv[2], nullptr, 10);
        return ::PostMessageW(tray, WM_COMMAND, static_cast<WPARAM>(entry), 0) ? 0 : 1;
    }
    return 2;
}
