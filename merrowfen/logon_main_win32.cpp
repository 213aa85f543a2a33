// merrowfen-logon.exe, the log-on form's starter: started by the Run entry at the user's
// log-on, it starts "main.exe --logon" beside it with a console that has no window (the
// program needs a console: a stop reaches its tools by Ctrl-Break through it) and ends;
// the program writes its output into the rotated console log. Started by hand from a
// console, the program gets that console's output as well and this waits for it, so the
// console shows what it prints and its exit status. A second program started while one
// runs ends at once on the installation's lock.
#include <windows.h>

#include <string>

#include "base/win32.hpp"

namespace {

std::wstring own_directory() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return L".";
        if (n < buffer.size()) {
            buffer.resize(n);
            return buffer.substr(0, buffer.find_last_of(L"\\/"));
        }
        buffer.resize(buffer.size() * 2);
    }
}

bool usable(HANDLE handle) {
    return handle && handle != INVALID_HANDLE_VALUE && ::GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

// Our standard output when someone gave us one (a redirection, wine's terminal), else
// the console we were started from, when there is one.
bool has_output_to_share() {
    if (usable(::GetStdHandle(STD_OUTPUT_HANDLE))) return true;
    if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return false;
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE out =
        ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      &inheritable, OPEN_EXISTING, 0, nullptr);
    if (!usable(out)) return false;
    ::SetStdHandle(STD_OUTPUT_HANDLE, out);
    ::SetStdHandle(STD_ERROR_HANDLE, out);
    return true;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, wchar_t* /*command_line*/,
                    int /*show*/) {
    const std::wstring dir = own_directory();
    std::wstring command = L"\"" + dir + L"\\main.exe\" --logon";
    const bool shared = has_output_to_share();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    BOOL inherit = FALSE;
    DWORD flags = CREATE_NO_WINDOW;
    if (shared) {
        for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE})
            ::SetHandleInformation(::GetStdHandle(which), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nullptr;
        startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
        inherit = TRUE;
    }
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, inherit, flags, nullptr,
                          dir.c_str(), &startup, &process)) {
        if (shared) {
            const std::string text =
                merrowfen::base::win32::error_text("could not start main.exe") + "\n";
            DWORD written = 0;
            ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text.data(),
                        static_cast<DWORD>(text.size()), &written, nullptr);
        }
        return 1;
    }
    const merrowfen::base::win32::Handle thread(process.hThread);
    const merrowfen::base::win32::Handle child(process.hProcess);
    if (!shared) return 0;
    ::WaitForSingleObject(child.get(), INFINITE);
    DWORD status = 1;
    ::GetExitCodeProcess(child.get(), &status);
    return static_cast<int>(status);
}
