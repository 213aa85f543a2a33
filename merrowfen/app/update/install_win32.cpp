// Windows side of the install routine: the batch file in the temporary directory,
// started in a console of its own. Built on Windows only.
#include <windows.h>

#include <string>
#include <system_error>

#include "app/update/install.hpp"
#include "app/windows_form.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/win32.hpp"
#include "tuf/windows_batch.hpp"

namespace merrowfen::app {

namespace fs = std::filesystem;
namespace log = base::log;
namespace win32 = base::win32;

namespace {

struct BatchFile {
    fs::path created;   // the path as created
    fs::path resolved;  // its fully resolved form (long names, links followed)
};

// The file's final path as the system names it, without the \\?\ prefix; the path as
// created when the system cannot tell.
fs::path resolved_path(const fs::path& created) {
    win32::Handle file(::CreateFileW(created.c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; file && attempt < 2; ++attempt) {
        const DWORD n = ::GetFinalPathNameByHandleW(file.get(), buffer.data(),
                                                    static_cast<DWORD>(buffer.size()),
                                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) break;
        if (n < buffer.size()) {
            buffer.resize(n);
            if (buffer.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + buffer.substr(8);
            if (buffer.starts_with(L"\\\\?\\")) return buffer.substr(4);
            return buffer;
        }
        buffer.assign(n, L'\0');
    }
    std::error_code ignored;
    const fs::path absolute = fs::absolute(created, ignored);
    return absolute.empty() ? created : absolute;
}

// A new file named prefix + random letters + suffix in the temporary directory, created
// as every file of the program is (base::OwnedFile::create_unique), holding exactly
// `text` (already CR LF). Removed again when it cannot be written. Throws FileError.
BatchFile write_batch_file(const std::string& text) {
    std::error_code error;
    const fs::path directory = fs::temp_directory_path(error);
    if (error) throw base::FileError("cannot find the temporary directory: " + error.message());
    struct RemovedUnlessKept {
        fs::path path;
        bool keep = false;
        ~RemovedUnlessKept() {
            std::error_code ignored;
            if (!keep && !path.empty()) fs::remove(path, ignored);
        }
    } created;
    {
        // Closed before it is removed on a failure: Windows removes no open file.
        base::OwnedFile file = base::OwnedFile::create_unique(directory, tuf::WINDOWS_BATCH_PREFIX,
                                                              tuf::WINDOWS_BATCH_SUFFIX);
        created.path = file.path();
        file.write(text);  // bytes as they are: the text is UTF-8 with CR LF line ends
        file.sync_and_close();
    }
    created.keep = true;
    return {created.path, resolved_path(created.path)};
}

}  // namespace

namespace {

// The service and the log-on form hand over in their own way (windows_form.hpp): the
// template made for the form, its fields, and for the log-on form no console window.
WindowsInstallOptions for_form(WindowsForm form, const InstallRequest& request,
                               WindowsInstallOptions options) {
    if (form == WindowsForm::Plain) return options;
    options.batch_template =
        form_batch_template(form, options.batch_template ? std::string_view(*options.batch_template)
                                                         : tuf::WINDOWS_BATCH_TEMPLATE);
    const auto version = request.kwargs.find("version");
    const auto fields =
        form_batch_fields(version != request.kwargs.end() ? version->second : std::string());
    options.batch_template_extra_kwargs.insert(fields.begin(), fields.end());
    if (form == WindowsForm::Logon && !options.process_creation_flags)
        options.process_creation_flags = CREATE_NO_WINDOW;
    return options;
}

// A child of the service dies with it when the service runs in a job that ends its
// processes; the batch, which stops and starts the service, must not: out of the job
// when the job allows it, else as it is.
bool start_batch(std::wstring command, DWORD flags) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    for (const DWORD extra : {static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB), DWORD{0}}) {
        if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, flags | extra,
                             nullptr, nullptr, &startup, &process)) {
            ::CloseHandle(process.hThread);
            ::CloseHandle(process.hProcess);
            return true;
        }
    }
    return false;
}

}  // namespace

void windows_install(const InstallRequest& request, const WindowsInstallOptions& given) {
    const WindowsForm form = windows_form();
    const WindowsInstallOptions options = for_form(form, request, given);
    const WindowsInstallScript script = windows_install_script(request, options);
    if (script.log_file_path)
        log::APP.info("logging install script output to " + *script.log_file_path);
    log::APP.debug("writing windows batch script:\n" + script.text);

    const BatchFile file = write_batch_file(script.text);
    log::APP.debug("temporary batch script created: " + base::utf8_of(file.created));
    const fs::path& script_path = file.resolved;
    log::APP.debug("starting script in new console: " + base::utf8_of(script_path));
    if (options.as_admin) {
        log::APP.debug("as admin");
        tuf::run_batch_as_admin(script_path);
    } else {
        DWORD flags = CREATE_NEW_CONSOLE;
        if (options.process_creation_flags) {
            log::APP.debug("using custom process creation flags");
            flags = static_cast<DWORD>(*options.process_creation_flags);
        }
        // Only the script's path: Windows runs a .bat through cmd.exe itself.
        if (!start_batch(L"\"" + script_path.wstring() + L"\"", flags))
            throw base::ProcessError(
                win32::error_text("could not start " + base::utf8_of(script_path)));
    }
    log::APP.debug("exiting");
    end_form_for_handover();
    end_process_after_handover();
}

}  // namespace merrowfen::app
