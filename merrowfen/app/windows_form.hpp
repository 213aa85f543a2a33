// windows_form.hpp — the forms the Windows program runs in besides the plain one started
// from a console: the service (`main.exe --service`, started by the service manager) and
// the log-on form (`main.exe --logon`, started hidden in the user's session by
// merrowfen-logon.exe). Both read the installation's settings file first, write their
// console output into a rotated file, and hand a self-update over in their own way. The
// texts (the settings file's lines, the hand-over's batch template) are pure and tested
// everywhere; running in a form is Windows only (windows_form_win32.cpp).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace merrowfen::app {

enum class WindowsForm { Plain, Service, Logon };

inline constexpr const char* SERVICE_FLAG = "--service";
inline constexpr const char* LOGON_FLAG = "--logon";
inline constexpr const char* SERVICE_NAME = "Merrowfen";
inline constexpr const char* LOGON_PROGRAM = "merrowfen-logon.exe";
// The entry "Apps & features" shows, whose version a self-update keeps current.
inline constexpr const char* UNINSTALL_KEY =
    "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Merrowfen";
// In %PROGRAMDATA%\Merrowfen.
inline constexpr const char* SETTINGS_FILE_NAME = "merrowfen.env";
// Beside the installation directory, as the configuration and the log file are.
inline constexpr const char* CONSOLE_LOG_FILE = "merrowfen-console.log";

// The form the process runs in; Plain until run_in_form has chosen one. Any thread.
WindowsForm windows_form();

// The form `args` asks for (SERVICE_FLAG, LOGON_FLAG as the first argument), and the
// arguments without it.
WindowsForm form_of(std::vector<std::string>& args);

// KEY=VALUE lines of the settings file: blank lines and lines starting with # are
// skipped, a line end's CR too, a value in matching double or single quotes loses them.
// A line without "=" or with a name that is not a plain variable name is reported in
// `problems` (its number) and skipped.
std::vector<std::pair<std::string, std::string>> parse_settings_file(
    std::string_view text, std::vector<std::string>* problems);

// Runs `program` in the form the arguments ask for (Windows); elsewhere and in the plain
// form it just runs it. The return value is the process's exit status.
int run_in_form(std::vector<std::string>& args, const std::function<int()>& program);

// A batch template (the update client's, or the program's that rolls back) made for a
// form: under the service the service is stopped (and waited for) before the wait for
// the program, and started again instead of the program, with the uninstall entry's
// version set to the new one (and back to old_version where the template starts the old
// program again); a new program that did not come up is stopped as the service before it
// is ended. In the log-on form the log-on program starts the program hidden again. Plain:
// the template as it is. Throws base::Error when the template lacks the line that starts
// the program.
std::string form_batch_template(WindowsForm form, std::string_view batch_template);

// The fields form_batch_template's additions take: service, uninstall_key, version,
// logon_program. `version` is the release's; checked to be a plain version text.
std::map<std::string, std::string> form_batch_fields(const std::string& version);

// Windows only: before a self-update's hand-over ends the program, the service reports
// itself stopped (else the service manager could start the old program again in the
// middle of the copy) and the console log is written out.
void end_form_for_handover();

// The service's part of that, in its order; the Windows side supplies the steps that
// reach outside the program. The hand-over's record is logged and the console log
// written out into its file before the stop is reported: once the service manager has
// the stop, the batch's `net stop` returns and the process may end at any moment (a
// service manager ends a stopped service's process after a while), so nothing the
// program wrote may still be on its way to the file then.
struct ServiceHandoverSteps {
    std::function<void()> write_out_console_log;  // every record so far in the file
    std::function<void()> report_stopped;
};
void end_service_for_handover(const ServiceHandoverSteps& steps);

}  // namespace merrowfen::app
