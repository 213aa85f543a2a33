/*
 * Builds and starts the scripts that replace the installed program with a downloaded release, then
 * ends this process so the scripts can copy over its files. On Linux a bash script is written
 * atomically into the installation directory. The plain form sleeps, copies and restarts. The
 * service form, filled from SERVICE_SCRIPT, stops the unit, keeps what it will replace, waits for
 * the new version to appear in the start marker and rolls back otherwise; systemd-run starts it.
 * For Windows only the batch text is produced, from a template with escaped paths and robocopy
 * options.
 */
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

// Backslash-escapes the double quote, backslash, dollar and backtick, which bash interprets inside
// double quotes, so "a/$x" becomes "a/\$x". The result only holds between double quotes.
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
    // Requires a name before ".service", so the bare suffix is rejected, and allows at most 255
    // bytes.
    if (unit.size() <= suffix.size() || !unit.ends_with(suffix) || unit.size() > 255) return false;
    // systemctl takes a word that starts with a dash for its options, wherever it stands.
    if (unit.front() == '-') return false;
    // The allowed set holds none of the characters bash_escaped escapes, which is why the unit
    // goes into the script unescaped.
    return std::all_of(unit.begin(), unit.end(), [](unsigned char c) {
        return std::isalnum(c) || c == ':' || c == '_' || c == '.' || c == '@' || c == '-';
    });
}

std::string windows_join(const std::string& dir, const std::string& name) {
    // Adds a backslash only where dir does not already end in a separator; an empty dir gives
    // "\name".
    if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) return dir + name;
    return dir + "\\" + name;
}

}  // namespace

namespace {

// The Linux script around its two variable parts: how it waits for the program to have
// ended, and how it starts the new one. Paths escaped for bash.
std::string copy_script(const std::string& src_dir, const std::string& dst_dir,
                        const std::string& wait_lines, const std::string& restart_lines) {
    // The two directories are escaped here, but wait_lines and restart_lines go in as given, so
    // callers escape any path inside them.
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
    // The plain form has no service to wait for. A fixed two-second sleep has to cover this
    // process ending, and the script starts the new main directly.
    return copy_script(src_dir, dst_dir,
                       "        # Wait for main process to exit\n"
                       "        sleep 2\n",
                       "        # Restart application\n"
                       "        \"" +
                           bash_escaped(dst_dir) + "/main\"\n");
}

namespace {

// The service's script. Every @NAME@ is filled in once, from left to right, so a value
// holding such a name stays as it is; paths and the version stand in double quotes,
// escaped for bash. The names of the release's entries come from its directory at run
// time and are only ever expanded inside quotes.
constexpr std::string_view SERVICE_SCRIPT = R"(#!/bin/bash
        # Out of the installation at once (bash reads on from the open file): the new
        # program may hand over again through a script of the same name, which must not
        # go when this one ends
        rm -f "$0"

        # Wait for main process to exit, and for its service to have stopped
        sleep 2
        systemctl stop "@UNIT@"

        # Keep what the copy replaces, and note what it adds
        rm -f "@MARKER@"
        rm -rf "@KEPT@"
        kept=yes
        mkdir -p "@KEPT@" || kept=
        replaced=()
        added=()
        for entry in "@SRC@"/*; do
            [ -e "$entry" ] || [ -L "$entry" ] || continue
            name=${entry##*/}
            if [ -e "@DST@/$name" ] || [ -L "@DST@/$name" ]; then
                replaced+=("$name")
                [ -z "$kept" ] || cp -a "@DST@/$name" "@KEPT@/$name" || kept=
            else
                added+=("$name")
            fi
        done
        if [ -z "$kept" ]; then
            echo "Merrowfen @VERSION@ is not installed: the files it would replace cannot be kept in @KEPT@. The old program is started again under @UNIT@."
            rm -rf "@KEPT@"
            systemctl start "@UNIT@"
            exit 1
        fi

        # Copy new files; a copy cut short is neither the old program nor the new one
        copied=yes
        cp -r "@SRC@"/* "@DST@/" || copied=
        chmod +x "@DST@/main" || copied=

        started=
        if [ -n "$copied" ]; then
            # Restart application under its service; it writes its version into the
            # start marker once it is up
            systemctl start "@UNIT@"
            echo "Waiting up to @SECONDS@ seconds for Merrowfen @VERSION@ to come up under @UNIT@."
            # The wait is counted in pauses, not on the wall clock (bash's SECONDS): a
            # clock set while it runs, as NTP sets one right after a boot, must neither cut
            # it short nor draw it out.
            polls=$((@SECONDS@ * 2))
            until [ "$started" = "@VERSION@" ] || [ "$polls" -le 0 ]; do
                sleep 0.5
                polls=$((polls - 1))
                started=
                IFS= read -r started 2>/dev/null <"@MARKER@"
            done
        fi

        if [ "$started" = "@VERSION@" ]; then
            rm -rf "@KEPT@"
        else
            # Not copied, or not up in time: the old files back, the old program started
            # again
            if [ -n "$copied" ]; then
                echo "Merrowfen @VERSION@ did not come up under @UNIT@ within @SECONDS@ seconds: its files are taken out again and the old program is started."
            else
                echo "Merrowfen @VERSION@ could not be copied into @DST@: its files are taken out again and the old program is started."
            fi
            systemctl stop "@UNIT@"
            restored=yes
            for name in "${added[@]}"; do
                rm -rf "@DST@/$name" || restored=
            done
            for name in "${replaced[@]}"; do
                rm -rf "@DST@/$name" || restored=
                cp -a "@KEPT@/$name" "@DST@/$name" || restored=
            done
            if [ -n "$restored" ]; then
                rm -rf "@KEPT@"
                echo "The files from before Merrowfen @VERSION@ are back in @DST@."
            else
                echo "Not every file from before Merrowfen @VERSION@ could be put back; what was kept stays in @KEPT@."
            fi
            systemctl reset-failed "@UNIT@" 2>/dev/null
            if systemctl start "@UNIT@"; then
                echo "The old program runs again under @UNIT@; Merrowfen @VERSION@ is not installed again until the server offers another release."
            else
                echo "The old program could not be started again under @UNIT@."
            fi
        fi

        # Clean up
        rm "@SRC@/main"
        )";

// Walks the text once. An inserted value is never scanned again, because the scan goes on after
// the field's closing "@". Example: "a @UNIT@ b" with UNIT = x gives "a x b". An "@" with no
// second "@" after it is copied as it stands.
std::string filled(std::string_view text, const std::map<std::string, std::string>& fields) {
    std::string out;
    while (!text.empty()) {
        const auto at = text.find('@');
        const auto end = at == std::string_view::npos ? at : text.find('@', at + 1);
        const auto field = end == std::string_view::npos
                               ? fields.end()
                               : fields.find(std::string(text.substr(at + 1, end - at - 1)));
        if (field == fields.end()) {
            // For a name that is not a field, only the text up to and including the first "@" is
            // consumed, so its closing "@" can still open a real field. In "me@home @UNIT@" the
            // pair around "home " is no field, yet "@UNIT@" is filled.
            const auto keep = at == std::string_view::npos ? text.size() : at + 1;
            out += text.substr(0, keep);
            text.remove_prefix(keep);
            continue;
        }
        out += text.substr(0, at);
        out += field->second;
        text.remove_prefix(end + 1);
    }
    return out;
}

}  // namespace

std::string linux_service_install_script(const std::string& src_dir, const std::string& dst_dir,
                                         const std::string& version,
                                         const ServiceHandover& handover) {
    const std::string& unit = handover.unit;
    if (!is_service_unit_name(unit))
        throw base::ConfigError("MERROWFEN_SERVICE_UNIT " + unit +
                                " is not the name of a service unit (NAME.service)");
    // The marker is empty before the program writes it: an empty version would count as up.
    if (version.empty())
        throw base::Error("no version of the release to wait for: the update is not installed");
    // UNIT was checked above and SECONDS is a number, so only these two go in unescaped; every
    // other value is escaped for the double quotes it stands in.
    return filled(SERVICE_SCRIPT, {{"UNIT", unit},
                                   {"SRC", bash_escaped(src_dir)},
                                   {"DST", bash_escaped(dst_dir)},
                                   {"KEPT", bash_escaped(handover.rollback_dir)},
                                   {"MARKER", bash_escaped(handover.started_file)},
                                   {"VERSION", bash_escaped(version)},
                                   {"SECONDS", std::to_string(handover.start_seconds)}});
}

namespace {

// The Linux routine up to the start of the script, shared by both forms: the script
// written into the installation directory with the modes 0755.
fs::path write_linux_script(const InstallRequest& request, const std::string& text) {
    const std::string src = base::utf8_of(request.src_dir);
    const std::string dst = base::utf8_of(request.dst_dir);
    // kwargs are only logged here. linux_service_install looks up the version on its own.
    log::APP.debug("Kwargs not used: " + nlohmann::json(request.kwargs).dump());
    // Purging removes every entry of dst_dir whose exact UTF-8 file name is not in
    // exclude_from_purge. This happens before the script is written into that same directory.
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
    // Mode 0755 lets both start_detached and systemd-run execute the script by its path.
    base::write_file_atomically(script, text, fs::perms(0755));
    return script;
}

}  // namespace

// The symlinks flag is ignored. The script is started detached, so it outlives this process, which
// ends right after; its two-second sleep gives that end time to happen.
void linux_install(const InstallRequest& request, bool /*symlinks*/) {
    const fs::path script = write_linux_script(
        request,
        linux_install_script(base::utf8_of(request.src_dir), base::utf8_of(request.dst_dir)));
    log::APP.debug("Starting update script: " + base::utf8_of(script));
    base::start_detached({{base::utf8_of(script)}, {}});
    end_process_after_handover();
}

void linux_service_install(const InstallRequest& request, const ServiceHandover& handover) {
    const std::string& unit = handover.unit;
    // A release without a "version" key gets an empty version, and linux_service_install_script
    // rejects that.
    const auto version = request.kwargs.find("version");
    // A bad service name or no version fails here, before anything is written.
    const fs::path script = write_linux_script(
        request, linux_service_install_script(
                     base::utf8_of(request.src_dir), base::utf8_of(request.dst_dir),
                     version == request.kwargs.end() ? std::string() : version->second, handover));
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
    // An override replaces the whole option list, including the purge and the exclusions that
    // would come from the request.
    if (options.robocopy_options_override) {
        robocopy = *options.robocopy_options_override;
    } else {
        robocopy = tuf::ROBOCOPY_OVERWRITE_OPTIONS;
        if (request.purge_dst_dir) {
            robocopy.emplace_back(tuf::ROBOCOPY_PURGE_OPTION);
            if (!request.exclude_from_purge.empty()) {
                robocopy.emplace_back(tuf::ROBOCOPY_EXCLUDE_FROM_PURGE_OPTION);
                // Each exclusion follows its option as a word of its own. options_text joins all
                // options with single spaces, unquoted.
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
    // Only a non-empty name produces log lines. Otherwise log_lines is filled with empty text and
    // result.log_file_path stays unset.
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
    // Extra fields may add names but never replace a built-in one, so a caller's value cannot take
    // the place of an escaped path.
    for (const auto& [name, value] : options.batch_template_extra_kwargs) {
        if (fields.contains(name))
            throw tuf::FormatError("the extra batch field " + name + " repeats a field");
        fields[name] = value;
    }
    const std::string_view batch_template = options.batch_template
                                                ? std::string_view(*options.batch_template)
                                                : tuf::WINDOWS_BATCH_TEMPLATE;
    // The whole filled text goes through tuf::with_crlf, the inserted values included.
    result.text = tuf::with_crlf(tuf::fill_template(batch_template, fields));
    return result;
}

// Flushes stdout and the log before the children are interrupted, and the log again afterwards,
// because std::_Exit runs neither destructors nor atexit handlers and need not flush stdio. The
// 700 ms grace stays below the scripts' two-second sleep before they copy.
void end_process_after_handover() {
    std::fflush(stdout);
    log::flush();
    base::interrupt_children(HANDOVER_TOOL_GRACE);
    log::flush();
    std::_Exit(0);
}

}  // namespace merrowfen::app
