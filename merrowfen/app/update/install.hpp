// install.hpp — the install routines the update check hands an unpacked release to:
// each writes a script that copies the release over the installation, starts it as a
// process of its own and ends this program with status 0 from whatever thread it runs
// on. The script texts are pure functions, tested for every platform anywhere.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace merrowfen::app {

// What a routine is given: the unpacked release, the installation, and the named values
// the update check passes on (install_request in update_check.hpp).
struct InstallRequest {
    std::filesystem::path src_dir;  // the unpacked release
    std::filesystem::path dst_dir;  // the installation
    bool purge_dst_dir = false;
    std::vector<std::string> exclude_from_purge;
    // Further named values, e.g. log_file_name, which only the Windows routine reads.
    std::map<std::string, std::string> kwargs;
};
using InstallRoutine = std::function<void(const InstallRequest&)>;

inline constexpr const char* LINUX_SCRIPT_NAME = "update_and_restart.sh";
// Runs the script of a service's hand-over as a transient service of its own.
inline constexpr const char* SYSTEMD_RUN = "/usr/bin/systemd-run";

// The Linux script exactly, with `"`, `\`, `$` and `` ` `` in the paths escaped for bash
// so that no directory name can run a command.
std::string linux_install_script(const std::string& src_dir, const std::string& dst_dir);

// Writes and starts the script, then ends the process. Throws before the hand-over
// when the script cannot be written, made executable or started. `symlinks` is accepted
// and not used; nor are the request's kwargs, which are logged at DEBUG ("Kwargs not
// used: " and their JSON).
[[noreturn]] void linux_install(const InstallRequest& request, bool symlinks = false);

// What the hand-over under a systemd service needs beside the two directories.
struct ServiceHandover {
    std::string unit;          // the service the program runs as (NAME.service)
    std::string started_file;  // the start marker (start_marker.hpp)
    std::string rollback_dir;  // where the files the copy replaces are kept, made afresh
    int start_seconds = 300;   // how long the new program has to write the marker
};

// Under a systemd service the script must outlive the service's processes and the new
// program must run under the service again: the same copy, with the service stopped
// (whatever is left of this program) before it and started after it, the script itself
// run by systemd as a transient service of its own. Before the copy it keeps what the
// copy replaces in rollback_dir; if the copy fails, or `version` is not in the start
// marker within start_seconds (counted in the script's own pauses, not on the wall
// clock), it stops the service, removes what the release added, puts the kept files
// back and starts the service again, and says so on its output (the journal). It
// removes itself as it starts, so a script of the same name that the new program writes
// stays.
// Throws ConfigError for a name that is not a plain service unit name.
std::string linux_service_install_script(const std::string& src_dir, const std::string& dst_dir,
                                         const std::string& version,
                                         const ServiceHandover& handover);
// The release's version comes from the request's "version"; a request without one is a
// failure before anything is written, as the script could not tell the new program's
// marker from another's.
[[noreturn]] void linux_service_install(const InstallRequest& request,
                                        const ServiceHandover& handover);

// The program's own names in the update client's batch template: the executable that
// the batch file waits for and starts again.
inline const std::map<std::string, std::string> PROGRAM_BATCH_FIELDS = {{"program", "main.exe"}};

struct WindowsInstallOptions {
    bool as_admin = false;  // started through the update client's elevation helper
    std::optional<std::string> batch_template;  // the update client's when absent
    // Further fields of the template. The client's template takes the program's names
    // from here, so they are the default: whoever replaces the map for that template
    // gives `program` too.
    std::map<std::string, std::string> batch_template_extra_kwargs = PROGRAM_BATCH_FIELDS;
    std::optional<std::string> log_file_name;  // in dst_dir; no log lines when absent
    std::optional<std::vector<std::string>> robocopy_options_override;  // instead of the lists
    std::optional<unsigned long> process_creation_flags;                // instead of a new console
};

struct WindowsInstallScript {
    std::string text;                          // CR LF line ends
    std::optional<std::string> log_file_path;  // where the script's output goes
};

// The Windows routine's script: robocopy's options, the log lines, the filled-in template.
// Throws tuf::FormatError for a field the template names that is not supplied, for an
// extra field that repeats one of the five the routine fills (src_dir, dst_dir,
// robocopy_options, log_lines, delete_self), and for a path batch_escaped_path refuses.
WindowsInstallScript windows_install_script(const InstallRequest& request,
                                            const WindowsInstallOptions& options);

// Writes the batch file to the temporary directory, starts it in a console of its own
// (or with process_creation_flags, or as administrator) and ends the process. Windows
// only; elsewhere it throws. Of the request's kwargs only log_file_name is read, by
// install(), into the options; the others are not used.
[[noreturn]] void windows_install(const InstallRequest& request,
                                  const WindowsInstallOptions& options);

// The end of the program after a hand-over: standard output and the log flushed,
// running tools interrupted, exit status 0.
[[noreturn]] void end_process_after_handover();

}  // namespace merrowfen::app
