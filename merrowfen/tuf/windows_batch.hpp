// windows_batch.hpp — what the update client supplies for installing on Windows: the
// batch-script template with its named fields, robocopy option lists, the log and
// self-delete fragments, the script file's prefix and suffix, and an elevation helper
// (windows_batch_win32.cpp). The text functions are pure and run anywhere.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace merrowfen::tuf {

// Fields: src_dir, dst_dir, robocopy_options, log_lines, delete_self. After the copy the
// new program is started again.
inline constexpr std::string_view WINDOWS_BATCH_TEMPLATE =
    "@echo off\n"
    "echo Waiting for the program to end...\n"
    "timeout /t 2 /nobreak > nul\n"
    "echo Moving the new files into place...\n"
    "robocopy \"{src_dir}\" \"{dst_dir}\" {robocopy_options} {log_lines}\n"
    "echo Starting the new version...\n"
    "start \"\" \"{dst_dir}\\main.exe\"\n"
    "{delete_self}\n";

inline const std::vector<std::string> ROBOCOPY_OVERWRITE_OPTIONS = {"/e", "/move", "/v", "/r:3",
                                                                    "/w:1"};
inline constexpr std::string_view ROBOCOPY_PURGE_OPTION = "/purge";
inline constexpr std::string_view ROBOCOPY_EXCLUDE_FROM_PURGE_OPTION = "/xf";
// Field: log_file_path.
inline constexpr std::string_view WINDOWS_LOG_LINES = "/log+:\"{log_file_path}\" /tee";
// A batch file cannot delete itself while it runs; this form lets cmd finish it first.
inline constexpr std::string_view WINDOWS_DELETE_SELF = "(goto) 2>nul & del \"%~f0\"";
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
