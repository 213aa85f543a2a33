// hooks.hpp — the commands a repository record runs around its backup: BEFORE_BACKUP,
// AFTER_BACKUP and ON_FAILURE, each an argument list (never a shell), with restic's
// environment of the record and what the run came to, HOOK_TIMEOUT as their time limit.
// Their output is echoed with a prefix of their own and blanked of the record's secrets;
// it is never read as restic's. On the backup's worker thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.hpp"
#include "base/process.hpp"

namespace merrowfen::app {

inline constexpr std::string_view BEFORE_BACKUP = "BEFORE_BACKUP";
inline constexpr std::string_view AFTER_BACKUP = "AFTER_BACKUP";
inline constexpr std::string_view ON_FAILURE = "ON_FAILURE";
inline constexpr double DEFAULT_HOOK_TIMEOUT_MINUTES = 30;

// Nothing when the record's hook keys (absent or null: no hook) are ones the program can
// run; otherwise what is wrong, as a German message naming the key. A hook is a list of
// texts, the program first; a program ending in ".bat" or ".cmd" is refused everywhere,
// since cmd.exe would read its arguments a second time.
std::optional<std::string> hooks_problem(const Json& repo);

// True when the record names the hook `key`.
bool has_hook(const Json& repo, std::string_view key);

// What a hook is told about the run, beside restic's environment of the record.
struct HookRun {
    std::map<std::string, std::string> tool_env{};  // restic's variables for the record
    std::vector<std::string> hidden{};              // inherited variables the hook must not see
    std::optional<base::ExitStatus> exit_status{};  // restic's, when it ran
    std::optional<std::string> snapshot_id{};
    std::optional<std::string> failure{};  // ON_FAILURE: what happened, in the failure mail's words
};

// The hook's environment overlay: restic's variables (RESTIC_REPOSITORY always), and
// MERROWFEN_REPO_NAME, MERROWFEN_EXIT_STATUS (empty when restic never ran),
// MERROWFEN_SNAPSHOT_ID and MERROWFEN_FAILURE when there is one.
std::map<std::string, std::string> hook_environment(const Json& repo, const HookRun& run);

// A hook that did not succeed: what happened (German, one line), its status when it
// ended, and its last output lines (blanked).
struct HookFailure {
    std::string what;
    std::optional<base::ExitStatus> status{};
    std::vector<std::string> last_lines{};
};

// Runs the record's hook `key` (which it must have) and waits for it. Nothing when it
// ended with status 0. Throws base::Stopping when the program's stop ended it.
std::optional<HookFailure> run_hook(const Json& repo, std::string_view key, const HookRun& run);

// Runs the hook `key` when the record has one; one that fails is logged at ERROR with
// its last lines and mailed as a failure. True when it ran and failed.
bool run_hook_reporting(const Json& repo, std::string_view key, const HookRun& run);

}  // namespace merrowfen::app
