#include "app/update/install.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app/update/batch_path.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "tuf/errors.hpp"
#include "tuf/windows_batch.hpp"

namespace merrowfen::app {

namespace fs = std::filesystem;
namespace log = base::log;

namespace {

// Tools get this long to end after SIGINT; the script waits two seconds before it copies.
constexpr auto HANDOVER_TOOL_GRACE = std::chrono::milliseconds(700);

std::string bash_escaped(const std::string& path) {
    std::string out;
    for (const char c : path) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
        out += c;
    }
    return out;
}

bool is_service_unit_name(const std::string& unit) {
    const std::string suffix = ".service";
    if (unit.size() <= suffix.size() || !unit.ends_with(suffix) || unit.size() > 255) return false;
    return std::all_of(unit.begin(), unit.end(), [](unsigned char c) {
        return std::isalnum(c) || c == ':' || c == '_' || c == '.' || c == '@' || c == '-';
    });
}

std::string windows_join(const std::string& dir, const std::string& name) {
    if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) return dir + name;
    return dir + "\\" + name;
}

}  // namespace

namespace {

// The Linux script around its two variable parts: how it waits for the program to have
// ended, and how it starts the new one. Paths escaped for bash.
std::string copy_script(const std::string& src_dir, const std::string& dst_dir,
                        const std::string& wait_lines, const std::string& restart_lines) {
    const std::string src = bash_escaped(src_dir);
    const std::string dst = bash_escaped(dst_dir);
    return "#!/bin/bash\n" + wait_lines +
           "\n"
           "        # Copy new files\n"
           "        cp -r \"" +
           src + "\"/* \"" + dst + "/\"\n        chmod +x \"" + dst + "/main\"\n\n" +
           restart_lines +
           "\n"
           "        # Clean up\n"
           "        rm \"" +
           src +
           "/main\"\n"
           "        rm \"$0\"  # Remove this script\n"
           "        ";
}

}  // namespace

std::string linux_install_script(const std::string& src_dir, const std::string& dst_dir) {
    return copy_script(src_dir, dst_dir,
                       "        # Wait for main process to exit\n"
                       "        sleep 2\n",
                       "        # Restart application\n"
                       "        \"" +
                           bash_escaped(dst_dir) + "/main\"\n");
}

std::string linux_service_install_script(const std::string& src_dir, const std::string& dst_dir,
                                         const std::string& unit) {
    if (!is_service_unit_name(unit))
        throw base::ConfigError("MERROWFEN_SERVICE_UNIT " + unit +
                                " is not the name of a service unit (NAME.service)");
    return copy_script(src_dir, dst_dir,
                       "        # Wait for main process to exit, and for its service to have "
                       "stopped\n"
                       "        sleep 2\n"
                       "        systemctl stop \"" +
                           unit + "\"\n",
                       "        # Restart application under its service\n"
                       "        systemctl start \"" +
                           unit + "\"\n");
}

namespace {

// The Linux routine up to the start of the script, shared by both forms: the script
// written into the installation directory with the modes 0755.
fs::path write_linux_script(const InstallRequest& request, const std::string& text) {
    const std::string src = base::utf8_of(request.src_dir);
    const std::string dst = base::utf8_of(request.dst_dir);
    log::APP.debug("Kwargs not used: " + nlohmann::json(request.kwargs).dump());
    if (request.purge_dst_dir) {
        log::APP.debug("Purging content of " + dst);
        for (const auto& entry : fs::directory_iterator(request.dst_dir)) {
            const auto name = base::utf8_of(entry.path().filename());
            if (std::find(request.exclude_from_purge.begin(), request.exclude_from_purge.end(),
                          name) == request.exclude_from_purge.end())
                fs::remove_all(entry.path());
        }
    }
    log::APP.debug("Moving content of " + src + " to " + dst + ".");

    // Replaced whole, never written through a link planted at its name: the script
    // runs as whoever runs this program, root under the service.
    fs::path script = request.dst_dir / LINUX_SCRIPT_NAME;
    base::write_file_atomically(script, text, fs::perms(0755));
    return script;
}

}  // namespace

void linux_install(const InstallRequest& request, bool /*symlinks*/) {
    const fs::path script = write_linux_script(
        request,
        linux_install_script(base::utf8_of(request.src_dir), base::utf8_of(request.dst_dir)));
    log::APP.debug("Starting update script: " + base::utf8_of(script));
    base::start_detached({{base::utf8_of(script)}, {}});
    end_process_after_handover();
}

void linux_service_install(const InstallRequest& request, const std::string& unit) {
    // A bad service name fails here, before anything is written.
    const fs::path script = write_linux_script(
        request, linux_service_install_script(base::utf8_of(request.src_dir),
                                              base::utf8_of(request.dst_dir), unit));
    log::APP.debug("Starting update script: " + base::utf8_of(script) +
                   " (as a service of its own, " + unit + " is restarted by it)");
    // systemd-run returns once the transient service runs; the script then lives outside
    // our service, whose processes the service manager ends with this program.
    const base::ExitStatus status = base::run_with_inherited_streams(
        {{SYSTEMD_RUN, "--quiet", "--collect", "--description=Merrowfen update of " + unit,
          base::utf8_of(script)},
         {}});
    if (status != 0)
        throw base::ProcessError(std::string(SYSTEMD_RUN) +
                                 " could not start the update script (status " +
                                 std::to_string(status) + ")");
    end_process_after_handover();
}

WindowsInstallScript windows_install_script(const InstallRequest& request,
                                            const WindowsInstallOptions& options) {
    std::vector<std::string> robocopy;
    if (options.robocopy_options_override) {
        robocopy = *options.robocopy_options_override;
    } else {
        robocopy = tuf::ROBOCOPY_OVERWRITE_OPTIONS;
        if (request.purge_dst_dir) {
            robocopy.emplace_back(tuf::ROBOCOPY_PURGE_OPTION);
            if (!request.exclude_from_purge.empty()) {
                robocopy.emplace_back(tuf::ROBOCOPY_EXCLUDE_FROM_PURGE_OPTION);
                robocopy.insert(robocopy.end(), request.exclude_from_purge.begin(),
                                request.exclude_from_purge.end());
            }
        }
    }
    std::string options_text;
    for (const auto& o : robocopy) options_text += (options_text.empty() ? "" : " ") + o;

    // UTF-8 on every platform (the script switches cmd to code page 65001), escaped for
    // cmd; the log file path is reported as it is.
    const std::string src = base::utf8_of(request.src_dir);
    const std::string dst = base::utf8_of(request.dst_dir);
    WindowsInstallScript result;
    std::string log_lines;
    if (options.log_file_name && !options.log_file_name->empty()) {
        result.log_file_path = windows_join(dst, *options.log_file_name);
        log_lines = tuf::fill_template(
            tuf::WINDOWS_LOG_LINES, {{"log_file_path", batch_escaped_path(*result.log_file_path)}});
    }
    std::map<std::string, std::string> fields = {
        {"src_dir", batch_escaped_path(src)},
        {"dst_dir", batch_escaped_path(dst)},
        {"robocopy_options", options_text},
        {"log_lines", log_lines},
        {"delete_self", std::string(tuf::WINDOWS_DELETE_SELF)}};
    for (const auto& [name, value] : options.batch_template_extra_kwargs) {
        if (fields.contains(name))
            throw tuf::FormatError("the extra batch field " + name + " repeats a field");
        fields[name] = value;
    }
    const std::string_view batch_template = options.batch_template
                                                ? std::string_view(*options.batch_template)
                                                : tuf::WINDOWS_BATCH_TEMPLATE;
    result.text = tuf::with_crlf(tuf::fill_template(batch_template, fields));
    return result;
}

void end_process_after_handover() {
    std::fflush(stdout);
    log::flush();
    base::interrupt_children(HANDOVER_TOOL_GRACE);
    log::flush();
    std::_Exit(0);
}

}  // namespace merrowfen::app
