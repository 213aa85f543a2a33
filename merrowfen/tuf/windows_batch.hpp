// windows_batch.hpp — what the update client supplies for installing on Windows: the
// batch-script template with its named fields, robocopy option lists, the log and
// self-delete fragments, the script file's prefix and suffix, and an elevation helper
// (windows_batch_win32.cpp). It names nothing of the program being installed: that comes
// in as fields. The text functions are pure and run anywhere.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace merrowfen::tuf {

// Fields: src_dir, dst_dir, robocopy_options, log_lines, delete_self, and from the
// caller's extra fields program: the file name, in dst_dir, of the executable that is
// waited for and started again. The caller escapes src_dir and dst_dir for the places
// they take here: between double quotes, after chcp 65001, with delayed expansion off.
// Written only with commands that real cmd.exe and wine 8's cmd both have (no timeout,
// tasklist or "(goto)" tricks):
// - The lines up to chcp are ASCII. chcp 65001 makes real cmd read the lines after it as
//   UTF-8, which the file is. (wine 8's cmd reads every line in the OEM code page,
//   whatever chcp says.) DisableDelayedExpansion keeps "!" literal in paths, whatever
//   the registry's default.
// - The wait: a running exe cannot be deleted, so deleting the old program fails until
//   it has ended; ping gives the one-second pause. A copy of it is kept until the new
//   files are in place, and comes back when no new program arrived. When no copy can be
//   made, the directory is not writable and nothing is waited for (robocopy fails
//   anyway); after about a minute the copy goes ahead in any case, with robocopy's retries.
// - After the copy the new (or, failing that, the old) program is started again.
inline constexpr std::string_view WINDOWS_BATCH_TEMPLATE =
    "@echo off\n"
    "setlocal DisableDelayedExpansion\n"
    "chcp 65001 >nul\n"
    "echo Waiting for the program to end...\n"
    "set merrowfen_tries=0\n"
    "if not exist \"{dst_dir}\\{program}\" goto merrowfen_copy\n"
    "del /f /q \"{dst_dir}\\{program}.old\" >nul 2>nul\n"
    "copy /y /b \"{dst_dir}\\{program}\" \"{dst_dir}\\{program}.old\" >nul 2>nul\n"
    "if not exist \"{dst_dir}\\{program}.old\" goto merrowfen_copy\n"
    ":merrowfen_wait\n"
    "del /f /q \"{dst_dir}\\{program}\" >nul 2>nul\n"
    "if not exist \"{dst_dir}\\{program}\" goto merrowfen_copy\n"
    "set /a merrowfen_tries+=1\n"
    "if %merrowfen_tries% geq 60 goto merrowfen_copy\n"
    "ping -n 2 127.0.0.1 >nul\n"
    "goto merrowfen_wait\n"
    ":merrowfen_copy\n"
    "echo Moving the new files into place...\n"
    "robocopy \"{src_dir}\" \"{dst_dir}\" {robocopy_options} {log_lines}\n"
    "if not exist \"{dst_dir}\\{program}\" if exist \"{dst_dir}\\{program}.old\" "
    "move /y \"{dst_dir}\\{program}.old\" \"{dst_dir}\\{program}\" >nul\n"
    "if exist \"{dst_dir}\\{program}.old\" del /f /q \"{dst_dir}\\{program}.old\"\n"
    "echo Starting the new version...\n"
    "start \"\" \"{dst_dir}\\{program}\"\n"
    "{delete_self}\n";

// Real robocopy's meaning (wine 8's robocopy is a stub that copies nothing and exits 16):
// /e with subdirectories, /move deletes them from the release directory once copied,
// /v lists skipped files too, /r:3 /w:1 three retries a second apart instead of a
// million 30 s apart.
inline const std::vector<std::string> ROBOCOPY_OVERWRITE_OPTIONS = {"/e", "/move", "/v", "/r:3",
                                                                    "/w:1"};
inline constexpr std::string_view ROBOCOPY_PURGE_OPTION = "/purge";
inline constexpr std::string_view ROBOCOPY_EXCLUDE_FROM_PURGE_OPTION = "/xf";
// Field: log_file_path, escaped as src_dir and dst_dir are.
inline constexpr std::string_view WINDOWS_LOG_LINES = "/log+:\"{log_file_path}\" /tee";
// The last line. cmd reads a batch file line by line, so deleting it on its last line
// works (wine's cmd does not delete with the "(goto) 2>nul &" form); "exit" ends this
// batch's own cmd before it looks for a next line, which real cmd would report missing.
inline constexpr std::string_view WINDOWS_DELETE_SELF = "del \"%~f0\" & exit";
inline constexpr std::string_view WINDOWS_BATCH_PREFIX = "merrowfen_install_";
inline constexpr std::string_view WINDOWS_BATCH_SUFFIX = ".bat";

// Fills `{name}` fields ("{{" and "}}" stand for braces). Throws FormatError for a field
// the template names that `fields` does not supply.
std::string fill_template(std::string_view text, const std::map<std::string, std::string>& fields);

// Every line end written as CR LF.
std::string with_crlf(std::string_view text);

// Runs the batch file with administrator rights (Windows only).
void run_batch_as_admin(const std::filesystem::path& script);

}  // namespace merrowfen::tuf
