// Drives the program's tray icon from outside, as a test needs it: finds the icon's
// window by its class and
//   entries     opens the icon's menu as a right click does and prints its entries
//   choose N    chooses entry N (1-3) as the menu would
// Exits 0 when it could do that, 1 when the window is not there (yet), 2 for bad use.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr UINT TRAY_MESSAGE = WM_APP + 1;

std::string utf8(const wchar_t* text) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(out.empty() ? 0 : out.size() - 1);
    return out;
}

int print_entries(HWND tray) {
    ::PostMessageW(tray, TRAY_MESSAGE, 1, WM_RBUTTONUP);
    for (int i = 0; i < 100; ++i) {
        if (const HWND menu_window = ::FindWindowW(L"#32768", nullptr)) {
            const auto menu =
                reinterpret_cast<HMENU>(::SendMessageW(menu_window, MN_GETHMENU, 0, 0));
            const int count = menu ? ::GetMenuItemCount(menu) : -1;
            for (int item = 0; item < count; ++item) {
                wchar_t text[128] = {};
                ::GetMenuStringW(menu, static_cast<UINT>(item), text, 128, MF_BYPOSITION);
                MENUITEMINFOW info{};
                info.cbSize = sizeof info;
                info.fMask = MIIM_STATE | MIIM_FTYPE;
                ::GetMenuItemInfoW(menu, static_cast<UINT>(item), TRUE, &info);
                std::printf("%s%s%s\n", utf8(text).c_str(),
                            (info.fState & MFS_DEFAULT) ? " [default]" : "",
                            (info.fState & MFS_CHECKED) ? " [checked]" : "");
            }
            // Closes the menu without choosing anything.
            ::PostMessageW(menu_window, WM_KEYDOWN, VK_ESCAPE, 0);
            ::PostMessageW(tray, WM_CANCELMODE, 0, 0);
            return count > 0 ? 0 : 1;
        }
        ::Sleep(100);
    }
    return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    const HWND tray = ::FindWindowW(L"MerrowfenTrayWindow", nullptr);
    if (!tray) return 1;
    const std::wstring mode = argv[1];
    if (mode == L"entries") return print_entries(tray);
    if (mode == L"choose" && argc == 3) {
        const long entry = std::wcstol(argv[2], nullptr, 10);
        return ::PostMessageW(tray, WM_COMMAND, static_cast<WPARAM>(entry), 0) ? 0 : 1;
    }
    return 2;
}
