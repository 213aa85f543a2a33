// restic_command.hpp — how a repository record becomes restic's argument lists and
// environment: the tool's path per platform, the repository named so that no password
// shows in the process list, the paths after the end of the options, and the record's
// secrets for blanking what restic writes. Pure; callable from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.hpp"
#include "app/settings/settings.hpp"

namespace merrowfen::app {

// The two paths of the tool on one platform; nothing where there is no tool. Windows
// has two forms of the same file: CreateProcessW finds "X" as "X.exe" only when the name
// has no extension of its own, so the unlock names the file and the backup names it
// without ".exe" and both run the same program.
struct ToolPaths {
    std::string unlock;
    std::string backup;  // also the path of every later command of a run (forget)
};
std::optional<ToolPaths> tool_paths(Os os);

// The password of a repository location that carries one: the text between "user:" and
// "@" of a "scheme://user:password@host/…" location (restic's rest, s3 and swift forms).
// Nothing when the location carries none.
std::optional<std::string> url_password(std::string_view url);

// The options naming the record's repository: "-r" and REPO_URL, or nothing when the
// location carries a password: then tool_environment() hands it to restic as
// RESTIC_REPOSITORY, since every local user can read a child's argument list.
// Throws MissingKey/ConfigError for an absent REPO_URL or one that is no text.
std::vector<std::string> repository_options(const Json& repo);

// The unlock's argument list.
std::vector<std::string> unlock_command(Os os, const Json& repo);

// The backup command's argument list on the given platform. The paths of
// FILES_TO_BACKUP come after "--", so no word of them is ever read as one of restic's
// options (such as "-o sftp.command=…" or "-r"), and a path beginning with "-" is backed
// up as the path it is. Throws ShellSyntaxError for FILES_TO_BACKUP that cannot be split,
// MissingKey/ConfigError for a bad key.
std::vector<std::string> backup_command(Os os, const Json& repo);

// The variables set for the tool's children only. Throws naming the key that is absent
// or not a text.
std::map<std::string, std::string> tool_environment(const Json& repo);

// The values of `env` that are secrets (passwords, keys, a location with its password),
// and the password inside a location.
std::vector<std::string> secrets_of(const std::map<std::string, std::string>& env);

// Every stretch of `line` that belongs to a match of any of `secrets` is replaced by
// "***", all at once, so a secret that holds another or overlaps it is blanked whole.
// Then the line is cut to `max_bytes` (at a character's start).
std::string blank_secrets(std::string_view line, const std::vector<std::string>& secrets,
                          std::size_t max_bytes);

// The longest line of the tool's error output that is kept: long enough that a secret
// at the end of a line of MAX_ERROR_LINE_BYTES is still whole when it is blanked.
std::size_t error_line_bytes_kept(const std::vector<std::string>& secrets);
inline constexpr std::size_t MAX_ERROR_LINE_BYTES = 4096;

// The tool's error lines with the record's secrets blanked, each cut to
// MAX_ERROR_LINE_BYTES, as they may reach the log and a mail.
std::vector<std::string> redacted(const std::vector<std::string>& lines,
                                  const std::map<std::string, std::string>& env);

}  // namespace merrowfen::app
