// Windows side of the install routine: the batch file in the temporary directory,
// started in a console of its own. Built on Windows only.
#include <windows.h>

#include <fstream>
#include <random>

#include "app/install.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "tuf/windows_batch.hpp"

namespace merrowfen::app {

namespace fs = std::filesystem;
namespace log = base::log;

// Writes the install script to a newly made batch file in the temporary directory and starts it,
// as administrator or in a console of its own, then hands over via end_process_after_handover.
void windows_install(const tuf::InstallRequest& request, const WindowsInstallOptions& options) {
    const WindowsInstallScript script = windows_install_script(request, options);
    if (script.log_file_path)
        log::APP.info("logging install script output to " + *script.log_file_path);
    log::APP.debug("writing windows batch script:\n" + script.text);

    fs::path file;
    std::random_device random;
    // Up to 100 random names are tried. CREATE_NEW fails on a name that already exists, so an
    // existing file is never opened or overwritten, and any failure to create just tries the next
    // name.
    for (int attempt = 0; attempt < 100 && file.empty(); ++attempt) {
        const fs::path candidate =
            fs::temp_directory_path() /
            (std::string(tuf::WINDOWS_BATCH_PREFIX) + std::to_string(random()) +
             std::string(tuf::WINDOWS_BATCH_SUFFIX));
        const HANDLE h = ::CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) continue;
        DWORD written = 0;
        const BOOL ok = ::WriteFile(h, script.text.data(), static_cast<DWORD>(script.text.size()),
                                    &written, nullptr);
        ::CloseHandle(h);
        // Once a file has been created, a failed or short write ends the routine with
        // base::FileError instead of trying another name.
        if (!ok || written != script.text.size())
            throw base::FileError("cannot write " + candidate.string());
        file = candidate;
    }
    if (file.empty()) throw base::FileError("cannot create the install batch file");
    log::APP.debug("temporary batch script created: " + file.string());
    const fs::path script_path = fs::canonical(file);
    log::APP.debug("starting script in new console: " + script_path.string());
    if (options.as_admin) {
        log::APP.debug("as admin");
        tuf::run_batch_as_admin(script_path);
    } else {
        // Custom flags replace CREATE_NEW_CONSOLE entirely rather than adding to it.
        DWORD flags = CREATE_NEW_CONSOLE;
        if (options.process_creation_flags) {
            log::APP.debug("using custom process creation flags");
            flags = static_cast<DWORD>(*options.process_creation_flags);
        }
        // Quoted so a temporary path with spaces stays one program name. It is a writable
        // std::wstring because CreateProcessW may modify its command-line buffer.
        std::wstring command = L"\"" + script_path.wstring() + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, flags, nullptr,
                              nullptr, &startup, &process))
            throw base::ProcessError("could not start " + script_path.string(),
                                     static_cast<int>(::GetLastError()));
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
    }
    log::APP.debug("exiting");
    end_process_after_handover();
}

}  // namespace merrowfen::app
