// Windows side of the forms. The service: the working directory set to the installation
// (a service starts in System32, and the program finds its configuration and logs beside
// it), a console of its own without a window (Ctrl-Break reaches a child only through a
// console both share, and restic removes its repository lock on Ctrl-Break), the output
// in the rotated console log, and the service manager's stop taken as SIGTERM. The
// log-on form: started hidden by merrowfen-logon.exe, the output in the same file.
#include <windows.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>

#include "app/windows_form.hpp"
#include "base/console_log.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/path_trust.hpp"
#include "base/stop_signals.hpp"
#include "base/text.hpp"
#include "base/win32.hpp"

namespace merrowfen::app {

namespace fs = std::filesystem;
namespace win32 = base::win32;

namespace {

// How long the service manager is told a stop may take: the tools' grace and a little.
constexpr DWORD STOP_WAIT_HINT_MS = 40000;
// How long the service's main thread leaves the end of the process to a hand-over that
// has reported the stop: the tools' grace of the hand-over is far shorter.
constexpr DWORD HANDOVER_END_WAIT_MS = 30000;

std::atomic<WindowsForm> chosen_form{WindowsForm::Plain};

fs::path executable_directory() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) throw base::Error(win32::error_text("GetModuleFileNameW"));
        if (n < buffer.size()) {
            buffer.resize(n);
            return fs::path(buffer).parent_path();
        }
        buffer.resize(buffer.size() * 2);
    }
}

// The state the service shares between the service manager's threads and the program:
// set once by the service's main function, read by the handler and the hand-over.
struct Service {
    std::mutex mutex;
    SERVICE_STATUS_HANDLE handle = nullptr;
    SERVICE_STATUS status{};
    bool stopped = false;
    const std::function<int()>* program = nullptr;
    int exit_status = 0;
    base::ConsoleLog* console_log = nullptr;
    bool handing_over = false;  // set, under the mutex, before a hand-over reports the stop
};
Service& service() {
    static Service instance;
    return instance;
}

void report(DWORD state, DWORD exit_status = 0, DWORD wait_hint = 0) {
    auto& s = service();
    std::lock_guard lock(s.mutex);
    if (!s.handle || s.stopped) return;
    s.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.status.dwCurrentState = state;
    s.status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    s.status.dwWin32ExitCode = exit_status == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    s.status.dwServiceSpecificExitCode = exit_status;
    s.status.dwWaitHint = wait_hint;
    if (state == SERVICE_STOP_PENDING || state == SERVICE_START_PENDING)
        ++s.status.dwCheckPoint;
    else
        s.status.dwCheckPoint = 0;
    ::SetServiceStatus(s.handle, &s.status);
    if (state == SERVICE_STOPPED) s.stopped = true;
}

DWORD WINAPI on_service_control(DWORD control, DWORD /*type*/, void* /*data*/, void* /*context*/) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            report(SERVICE_STOP_PENDING, 0, STOP_WAIT_HINT_MS);
            base::deliver_stop(SIGTERM);
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI service_main(DWORD /*argc*/, wchar_t** /*argv*/) {
    auto& s = service();
    s.handle = ::RegisterServiceCtrlHandlerExW(base::win32::wide(SERVICE_NAME).c_str(),
                                               &on_service_control, nullptr);
    if (!s.handle) {
        std::cerr << win32::error_text("RegisterServiceCtrlHandlerExW()") << std::endl;
        s.exit_status = 1;
        return;
    }
    report(SERVICE_RUNNING);
    s.exit_status = (*s.program)();
    base::log::MAIN.info("Dienst " + std::string(SERVICE_NAME) + " beendet (Status " +
                         std::to_string(s.exit_status) + ").");
    base::log::flush();
    // In the file before the stop is reported, as in a hand-over: the dispatcher then lets
    // the main thread go, which ends the process.
    if (s.console_log) s.console_log->finish();
    report(SERVICE_STOPPED, static_cast<DWORD>(s.exit_status));
}

// The hand-over's steps (end_service_for_handover).
void write_out_service_console_log() {
    if (auto* log = service().console_log) log->finish();
}
void report_stopped_for_handover() {
    {
        std::lock_guard lock(service().mutex);
        service().handing_over = true;
    }
    report(SERVICE_STOPPED);
}

void apply_settings_file();

// A console of the service's own, never shown: the tools started later share it, so a
// stop can send them Ctrl-Break.
void make_hidden_console() {
    if (::GetConsoleWindow()) return;
    if (!::AllocConsole()) return;  // the stop then ends the tools without Ctrl-Break
    if (const HWND window = ::GetConsoleWindow()) ::ShowWindow(window, SW_HIDE);
}

int run_as_service(const std::function<int()>& program) {
    const fs::path install_dir = executable_directory();
    // The one place the program changes its working directory: everything it reads and
    // writes is named relative to the installation, and a service starts in System32.
    if (!::SetCurrentDirectoryW(install_dir.c_str())) {
        std::cerr << win32::error_text("SetCurrentDirectoryW(" + base::utf8_of(install_dir) + ")")
                  << std::endl;
        return 1;
    }
    make_hidden_console();
    std::optional<base::ConsoleLog> console_log;
    try {
        console_log.emplace(install_dir.parent_path() / CONSOLE_LOG_FILE,
                            base::ConsoleLog::Echo::None);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;  // the program runs on without the file
    }
    apply_settings_file();
    auto& s = service();
    s.program = &program;
    s.console_log = console_log ? &*console_log : nullptr;
    std::wstring name = base::win32::wide(SERVICE_NAME);
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), &service_main}, {nullptr, nullptr}};
    if (!::StartServiceCtrlDispatcherW(table)) {
        std::cerr << win32::error_text(std::string(SERVICE_FLAG) +
                                       " is for the service manager to start the program with")
                  << std::endl;
        return 1;
    }
    // The dispatcher returns as soon as the service has reported its stop. A hand-over
    // reports it before it gives the tools their grace and ends the process itself
    // (end_process_after_handover): returning from here would end the process under it,
    // the tools killed with the job instead of interrupted.
    bool handing_over = false;
    {
        std::lock_guard lock(s.mutex);
        handing_over = s.handing_over;
    }
    if (handing_over) ::Sleep(HANDOVER_END_WAIT_MS);
    if (console_log) console_log->finish();
    return s.exit_status;
}

std::optional<base::ConsoleLog>& logon_console_log() {
    static std::optional<base::ConsoleLog> instance;
    return instance;
}

int run_logon(const std::function<int()>& program) {
    try {
        logon_console_log().emplace(executable_directory().parent_path() / CONSOLE_LOG_FILE,
                                    base::ConsoleLog::Echo::ToPreviousOutput);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
    }
    apply_settings_file();
    const int status = program();
    if (logon_console_log()) logon_console_log()->finish();
    return status;
}

// The installation's settings file, in the per-machine data folder. A variable the
// process has already wins. Read only when the folder is the program's own: when
// another account may write it, the start refuses it anyway (app::main), and nothing
// of its settings must be taken before that.
void apply_settings_file() {
    const auto data = base::environment_variable("PROGRAMDATA");
    if (!data || data->empty()) return;
    const fs::path folder = base::path_from_utf8(*data) / "Merrowfen";
    const fs::path file = folder / SETTINGS_FILE_NAME;
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return;
    if (const auto problem = base::make_private_directory(folder)) {
        std::cerr << base::utf8_of(file) << " is not read: " << *problem << std::endl;
        return;
    }
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> problems;
    for (const auto& [name, value] : parse_settings_file(text, &problems)) {
        if (base::environment_variable(name)) continue;
        ::SetEnvironmentVariableW(win32::wide(name).c_str(), win32::wide(value).c_str());
    }
    for (const auto& problem : problems)
        std::cerr << base::utf8_of(file) << ": " << problem
                  << " is no NAME=VALUE line and is ignored" << std::endl;
    std::cerr << "Einstellungen der Installation aus " << base::utf8_of(file) << " gelesen."
              << std::endl;
}

}  // namespace

WindowsForm windows_form() {
    return chosen_form.load();
}

int run_in_form(std::vector<std::string>& args, const std::function<int()>& program) {
    const WindowsForm form = form_of(args);
    chosen_form = form;
    if (form == WindowsForm::Service) {
        // Before anything is read: relative names mean the installation from here on.
        const fs::path install_dir = executable_directory();
        ::SetCurrentDirectoryW(install_dir.c_str());
    }
    // Read once the output has somewhere to go: a form's console log is made first.
    if (form == WindowsForm::Service) return run_as_service(program);
    if (form == WindowsForm::Logon) return run_logon(program);
    apply_settings_file();
    return program();
}

void end_form_for_handover() {
    const WindowsForm form = windows_form();
    if (form == WindowsForm::Plain) return;
    base::log::flush();
    if (form == WindowsForm::Service) {
        end_service_for_handover({.write_out_console_log = write_out_service_console_log,
                                  .report_stopped = report_stopped_for_handover});
    }
    if (form == WindowsForm::Logon && logon_console_log()) logon_console_log()->finish();
}

}  // namespace merrowfen::app
