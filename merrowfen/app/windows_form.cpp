#include "app/windows_form.hpp"

#include <algorithm>
#include <cctype>

#include "base/error.hpp"
#include "base/log.hpp"

namespace merrowfen::app {

namespace {

bool is_variable_name(std::string_view name) {
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front()))) return false;
    return std::all_of(name.begin(), name.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// Only digits, letters, dots, dashes and plus signs: the version goes into a command line
// of the batch file.
bool is_plain_version(const std::string& version) {
    return !version.empty() && std::all_of(version.begin(), version.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == '+';
    });
}

constexpr std::string_view PROGRAM_START_LINE = "start \"\" \"{dst_dir}\\{program}\"\n";
constexpr std::string_view CODE_PAGE_LINE = "chcp 65001 >nul\n";
// How a template that rolls back ends the new program (rollback_batch.hpp).
constexpr std::string_view END_PROGRAMS_LINE =
    "\"{rollback_dir}\\{program}\" --installer-step end-programs";

}  // namespace

WindowsForm form_of(std::vector<std::string>& args) {
    if (args.empty()) return WindowsForm::Plain;
    WindowsForm form = WindowsForm::Plain;
    if (args.front() == SERVICE_FLAG) form = WindowsForm::Service;
    if (args.front() == LOGON_FLAG) form = WindowsForm::Logon;
    if (form != WindowsForm::Plain) args.erase(args.begin());
    return form;
}

std::vector<std::pair<std::string, std::string>> parse_settings_file(
    std::string_view text, std::vector<std::string>* problems) {
    std::vector<std::pair<std::string, std::string>> entries;
    int number = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++number;
        if (line.empty() || line.front() == '#') continue;
        const auto equals = line.find('=');
        const std::string_view name =
            equals == std::string_view::npos ? line : trimmed(line.substr(0, equals));
        if (equals == std::string_view::npos || !is_variable_name(name)) {
            if (problems) problems->push_back("line " + std::to_string(number));
            continue;
        }
        std::string_view value = trimmed(line.substr(equals + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        entries.emplace_back(std::string(name), std::string(value));
    }
    return entries;
}

std::string form_batch_template(WindowsForm form, std::string_view batch_template) {
    std::string text(batch_template);
    if (form == WindowsForm::Plain) return text;
    if (text.find(PROGRAM_START_LINE) == std::string::npos)
        throw base::Error("the batch template has no line that starts the program");
    // Every start is made the form's. A template that rolls back starts the old program
    // again after the first start; under the service that start also gives the uninstall
    // entry back its old version.
    bool first = true;
    for (auto start = text.find(PROGRAM_START_LINE); start != std::string::npos;
         start = text.find(PROGRAM_START_LINE, start)) {
        std::string lines =
            form == WindowsForm::Logon
                ? "start \"\" \"{dst_dir}\\{logon_program}\"\n"
                : "reg query \"{uninstall_key}\" >nul 2>nul && reg add \"{uninstall_key}\" /v "
                  "DisplayVersion /t REG_SZ /d \"" +
                      std::string(first ? "{version}" : "{old_version}") +
                      "\" /f >nul\n"
                      "net start \"{service}\" >nul 2>nul\n";
        text.replace(start, PROGRAM_START_LINE.size(), lines);
        start += lines.size();
        first = false;
    }
    if (form == WindowsForm::Logon) return text;
    // net waits for the service to have stopped, sc does not. The program has reported
    // itself stopped already; this stops one the service manager may have started since.
    const auto code_page = text.find(CODE_PAGE_LINE);
    if (code_page == std::string::npos)
        throw base::Error("the batch template does not switch to code page 65001");
    text.insert(code_page + CODE_PAGE_LINE.size(),
                "echo Stopping the service...\nnet stop \"{service}\" >nul 2>nul\n");
    // A new program that did not come up is stopped as a service first, so that the
    // service manager neither restarts it nor waits for it; what is left is ended after.
    if (const auto end = text.find(END_PROGRAMS_LINE); end != std::string::npos)
        text.insert(end, "net stop \"{service}\" >nul 2>nul\n");
    return text;
}

void end_service_for_handover(const ServiceHandoverSteps& steps) {
    base::log::MAIN.info("Dienst " + std::string(SERVICE_NAME) +
                         " übergibt an das Update und meldet sich beendet.");
    base::log::flush();
    steps.write_out_console_log();
    steps.report_stopped();
}

std::map<std::string, std::string> form_batch_fields(const std::string& version) {
    if (!is_plain_version(version))
        throw base::Error("the release's version " + version + " is not a plain version text");
    return {{"service", SERVICE_NAME},
            {"uninstall_key", UNINSTALL_KEY},
            {"version", version},
            {"logon_program", LOGON_PROGRAM}};
}

}  // namespace merrowfen::app
