// rollback_batch.hpp — the program's own batch template for the Windows hand-over: the
// update client's wait and copy, with the installation kept before the copy and put back
// when the new release does not report its start in time. Pure; callable from any
// thread, on any platform (windows_install fills and runs it on Windows).
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "app/update/install.hpp"

namespace merrowfen::app {

// The plain form's template; windows_form's form_batch_template makes the service's and
// the log-on form's from it. Fields besides the update client's five and `program`:
// started_file (the start marker), rollback_dir (where the installation is kept),
// version (the release's, which the marker must hold), old_version (the running one),
// start_seconds (the wait for the marker), install_log (the log file's path) and
// log_file_name (its name, kept out of what is kept and put back). The paths escaped by
// batch_escaped_path.
//
// - After the old program has ended (the client's wait), a start marker that already
//   holds the release's version is removed: only the new program may write it. A marker
//   of another version is left, as it cannot count for this release and may be the one a
//   previous hand-over is still waiting for (a release that updates again at its start
//   writes its marker right before handing over to the next batch).
// - The installation folder is kept whole (robocopy /mir into rollback_dir), the update's
//   log aside; the old program, which the wait moved to {program}.old, as {program}. The
//   release adds what the kept copy lacks, so putting the copy back with /mir removes
//   exactly what the release (and the new program) added. When the copy cannot be kept,
//   nothing is installed and the old program is started again.
// - After the start the marker is looked for once a second (ping as the pause: wine's cmd
//   has no timeout). The marker's line is read by for /f into a loop variable, which cmd
//   substitutes after it has parsed the line, so its content cannot add a command.
// - Not there in time: the new program is ended by the kept old one
//   (`--installer-step end-programs`, which ends exactly the processes whose program
//   lies in the installation folder, in every session). taskkill /im would end every
//   main.exe of the account, other programs' too, and wine's cmd has no tasklist to
//   check a path with; the wait's trick (a running program cannot be deleted) tells
//   whether it runs but cannot end it. Then the kept copy is put back and the old
//   program started as the form starts it. Each step goes into install_log.
// - A copy that fails part way (a file held open, a full disk) is put back the same way
//   at once, and the new program is not started: a folder of old and new files would
//   otherwise count as the release once it came up, and the kept copy would be removed.
inline constexpr std::string_view ROLLBACK_BATCH_TEMPLATE =
    "@echo off\n"
    "setlocal DisableDelayedExpansion\n"
    "chcp 65001 >nul\n"
    "echo Waiting for the program to end...\n"
    "set merrowfen_tries=0\n"
    "if not exist \"{dst_dir}\\{program}\" goto merrowfen_keep\n"
    "del /f /q \"{dst_dir}\\{program}.old\" >nul 2>nul\n"
    "copy /y /b \"{dst_dir}\\{program}\" \"{dst_dir}\\{program}.old\" >nul 2>nul\n"
    "if not exist \"{dst_dir}\\{program}.old\" goto merrowfen_keep\n"
    ":merrowfen_wait\n"
    "del /f /q \"{dst_dir}\\{program}\" >nul 2>nul\n"
    "if not exist \"{dst_dir}\\{program}\" goto merrowfen_keep\n"
    "set /a merrowfen_tries+=1\n"
    "if %merrowfen_tries% geq 60 goto merrowfen_keep\n"
    "ping -n 2 127.0.0.1 >nul\n"
    "goto merrowfen_wait\n"
    ":merrowfen_keep\n"
    "set merrowfen_started=\n"
    "if exist \"{started_file}\" for /f \"usebackq delims=\" %%v in (\"{started_file}\") do "
    "if \"%%v\"==\"{version}\" set merrowfen_started=1\n"
    "if defined merrowfen_started del /f /q \"{started_file}\"\n"
    "echo Keeping the installation's files...\n"
    "rd /s /q \"{rollback_dir}\" >nul 2>nul\n"
    "robocopy \"{dst_dir}\" \"{rollback_dir}\" /mir /is /it /r:3 /w:1 /xf \"{log_file_name}\" "
    "\"{program}.old\" {log_lines}\n"
    "if errorlevel 8 goto merrowfen_not_kept\n"
    "if exist \"{dst_dir}\\{program}.old\" copy /y /b \"{dst_dir}\\{program}.old\" "
    "\"{rollback_dir}\\{program}\" >nul\n"
    "if not exist \"{rollback_dir}\\{program}\" goto merrowfen_not_kept\n"
    "echo Moving the new files into place...\n"
    "robocopy \"{src_dir}\" \"{dst_dir}\" {robocopy_options} {log_lines}\n"
    "if errorlevel 8 goto merrowfen_not_copied\n"
    "if not exist \"{dst_dir}\\{program}\" if exist \"{dst_dir}\\{program}.old\" "
    "move /y \"{dst_dir}\\{program}.old\" \"{dst_dir}\\{program}\" >nul\n"
    "if exist \"{dst_dir}\\{program}.old\" del /f /q \"{dst_dir}\\{program}.old\"\n"
    "echo Starting the new version...\n"
    "start \"\" \"{dst_dir}\\{program}\"\n"
    "echo Waiting for release {version} to report its start...\n"
    "set merrowfen_waited=0\n"
    ":merrowfen_wait_started\n"
    "set merrowfen_started=\n"
    "if exist \"{started_file}\" for /f \"usebackq delims=\" %%v in (\"{started_file}\") do "
    "if \"%%v\"==\"{version}\" set merrowfen_started=1\n"
    "if defined merrowfen_started goto merrowfen_came_up\n"
    "if %merrowfen_waited% geq {start_seconds} goto merrowfen_roll_back\n"
    "set /a merrowfen_waited+=1\n"
    "ping -n 2 127.0.0.1 >nul\n"
    "goto merrowfen_wait_started\n"
    ":merrowfen_came_up\n"
    ">>\"{install_log}\" echo Release {version} has started.\n"
    "rd /s /q \"{rollback_dir}\" >nul 2>nul\n"
    "{delete_self}\n"
    ":merrowfen_roll_back\n"
    ">>\"{install_log}\" echo Release {version} did not report its start within {start_seconds} "
    "seconds: it is ended and the files of {old_version} are put back.\n"
    ":merrowfen_put_back\n"
    "echo Putting the files of {old_version} back...\n"
    "\"{rollback_dir}\\{program}\" --installer-step end-programs \"{dst_dir}\" "
    ">>\"{install_log}\" 2>&1\n"
    "robocopy \"{rollback_dir}\" \"{dst_dir}\" /mir /is /it /r:3 /w:1 /xf \"{log_file_name}\" "
    "{log_lines}\n"
    "if errorlevel 8 >>\"{install_log}\" echo Not every file of {old_version} could be put "
    "back.\n"
    ">>\"{install_log}\" echo Rolled back to {old_version}, which is started again.\n"
    "start \"\" \"{dst_dir}\\{program}\"\n"
    "{delete_self}\n"
    ":merrowfen_not_copied\n"
    ">>\"{install_log}\" echo Release {version} could not be copied into the installation: the "
    "files of {old_version} are put back.\n"
    "goto merrowfen_put_back\n"
    ":merrowfen_not_kept\n"
    ">>\"{install_log}\" echo The installation's files could not be kept in the update "
    "cache: release {version} is not installed, {old_version} is started again.\n"
    "if not exist \"{dst_dir}\\{program}\" if exist \"{dst_dir}\\{program}.old\" "
    "move /y \"{dst_dir}\\{program}.old\" \"{dst_dir}\\{program}\" >nul\n"
    "if exist \"{dst_dir}\\{program}.old\" del /f /q \"{dst_dir}\\{program}.old\"\n"
    "start \"\" \"{dst_dir}\\{program}\"\n"
    "{delete_self}\n";

// In the update cache, beside the start marker: where every hand-over (these batches and
// the Linux service's script) keeps the installation it replaces.
inline constexpr const char* ROLLBACK_DIR_NAME = "rollback";

// What the running program knows of its installation for a hand-over that rolls back.
struct RollbackValues {
    std::filesystem::path update_cache;  // the rollback folder lies in it
    std::filesystem::path started_file;  // the new program's start marker
    std::string old_version;             // the running program's
    int start_seconds = 300;
};

// The fields ROLLBACK_BATCH_TEMPLATE takes beyond the update client's and `program`, for
// the release `version` installed into `dst_dir`, with the batch's log file
// `log_file_name` in it. Throws tuf::FormatError for a path batch_escaped_path refuses, a
// version that is not a plain version text, a log file name that is not a plain file
// name, and a wait that is not positive.
std::map<std::string, std::string> rollback_batch_fields(const RollbackValues& values,
                                                         const std::filesystem::path& dst_dir,
                                                         const std::string& log_file_name,
                                                         const std::string& version);

// The Windows routine's options for the program's own hand-over: ROLLBACK_BATCH_TEMPLATE
// and its fields, the version from the request's "version", the log file in dst_dir by
// options.log_file_name. Throws tuf::FormatError as rollback_batch_fields does, and when
// there is no log file to write what it did into.
WindowsInstallOptions with_rollback(WindowsInstallOptions options, const InstallRequest& request,
                                    const RollbackValues& values);

}  // namespace merrowfen::app
