/*
 * Validates, builds and runs the hook commands of a repository record. hooks_problem checks every
 * hook key and HOOK_TIMEOUT up front, so hook_argv and hook_timeout_minutes can later read them
 * without checks. run_hook builds the child's environment with hook_environment and starts the
 * hook in its own process group under the record's time limit. It echoes each blanked output line
 * with the hook's prefix, keeps the last twenty, and turns a timeout, a nonzero status or a start
 * error into a HookFailure. run_hook_reporting adds the error log and the failure mail, and a
 * program stop surfaces as base::Stopping rather than as a failure.
 */
#include "app/hooks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>

#include "app/report_mail.hpp"
#include "app/restic_command.hpp"
#include "base/console.hpp"
#include "base/error.hpp"
#include "base/log.hpp"

namespace merrowfen::app {

namespace {

// Size of the window of output lines kept for a failure report; the same count is handed to
// base::OutputProcess.
constexpr std::size_t LAST_LINES_KEPT = 20;
// One week in minutes, 7 * 24 * 60 = 10080, the largest HOOK_TIMEOUT that hooks_problem accepts.
constexpr double MAX_HOOK_TIMEOUT_MINUTES = 7.0 * 24 * 60;
// After a timeout's interruption: long enough for a dump to remove its half-written file.
constexpr auto HOOK_STOP_GRACE = std::chrono::seconds(30);

// Any key other than the two named, that is ON_FAILURE, gets "Bei Fehler: ".
std::string prefix_of(std::string_view key) {
    if (key == BEFORE_BACKUP) return "Vorher: ";
    if (key == AFTER_BACKUP) return "Nachher: ";
    return "Bei Fehler: ";
}

// cmd.exe runs a batch file and reads its command line again with its own rules, so an
// argument list would not arrive as written. Windows drops trailing dots and spaces of a
// name, so "x.bat." is a batch file too.
bool is_batch_file(std::string program) {
    while (!program.empty() && (program.back() == '.' || program.back() == ' ')) program.pop_back();
    // Lowercased so "X.BAT" matches as well; the cast through unsigned char keeps std::tolower
    // defined for bytes above 127. Example: "Run.CMD. " is trimmed to "Run.CMD", lowered to
    // "run.cmd" and refused.
    std::transform(program.begin(), program.end(), program.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto ends_with = [&program](std::string_view end) { return program.ends_with(end); };
    return ends_with(".bat") || ends_with(".cmd");
}

// Absent or null means no hook and so no problem. The shape is checked before front() is reached,
// so an empty list never has its first element read.
std::optional<std::string> hook_problem(const Json& repo, std::string_view key) {
    const auto it = repo.find(key);
    if (it == repo.end() || it->is_null()) return std::nullopt;
    const std::string name(key);
    if (!it->is_array() || it->empty())
        return name + " ist keine Liste von Texten mit dem Programm zuerst";
    for (const auto& word : *it)
        if (!word.is_string()) return name + " ist keine Liste von Texten mit dem Programm zuerst";
    // Every element was checked to be a string just above, so the first one can be read by
    // reference.
    const auto& program = it->front().get_ref<const std::string&>();
    if (program.empty()) return name + " nennt kein Programm";
    if (is_batch_file(program))
        return name +
               " nennt eine Batchdatei (.bat, .cmd) als Programm; cmd.exe würde ihre Argumente "
               "neu lesen";
    return std::nullopt;
}

// Assumes hooks_problem has already accepted HOOK_TIMEOUT as a number in range.
double hook_timeout_minutes(const Json& repo) {
    const auto it = repo.find("HOOK_TIMEOUT");
    if (it == repo.end() || it->is_null()) return DEFAULT_HOOK_TIMEOUT_MINUTES;
    return it->get<double>();
}

// Used only for a hook the record has and that hooks_problem accepted, so each word is a string.
std::vector<std::string> hook_argv(const Json& repo, std::string_view key) {
    std::vector<std::string> argv;
    for (const auto& word : require(repo, key)) argv.push_back(word.get<std::string>());
    return argv;
}

}  // namespace

// Keys are checked in the order BEFORE_BACKUP, AFTER_BACKUP, ON_FAILURE, and only the first
// problem is returned.
std::optional<std::string> hooks_problem(const Json& repo) {
    for (const auto key : {BEFORE_BACKUP, AFTER_BACKUP, ON_FAILURE})
        if (auto problem = hook_problem(repo, key)) return problem;
    const auto it = repo.find("HOOK_TIMEOUT");
    // The negated comparisons also turn away NaN, since every comparison with NaN is false; what
    // passes lies in (0, 10080].
    if (it != repo.end() && !it->is_null() &&
        (!it->is_number() || !(it->get<double>() > 0) ||
         !(it->get<double>() <= MAX_HOOK_TIMEOUT_MINUTES)))
        return "HOOK_TIMEOUT ist keine Zahl von Minuten über 0 (höchstens eine Woche)";
    return std::nullopt;
}

bool has_hook(const Json& repo, std::string_view key) {
    const auto it = repo.find(key);
    return it != repo.end() && !it->is_null();
}

// Starts from restic's own variables so the hook can reach the repository as restic does.
// RESTIC_REPOSITORY comes from REPO_URL only when tool_env lacks it and REPO_URL is a string.
// MERROWFEN_EXIT_STATUS is always set, as an empty text when restic never ran.
std::map<std::string, std::string> hook_environment(const Json& repo, const HookRun& run) {
    auto env = run.tool_env;
    // The repository whichever way restic is told it, so the hook can call restic itself.
    if (const auto url = repo.find("REPO_URL");
        !env.contains("RESTIC_REPOSITORY") && url != repo.end() && url->is_string())
        env["RESTIC_REPOSITORY"] = url->get<std::string>();
    env["MERROWFEN_REPO_NAME"] = plain_text(require(repo, "REPO_NAME"));
    env["MERROWFEN_EXIT_STATUS"] = run.exit_status ? std::to_string(*run.exit_status) : "";
    if (run.snapshot_id) env["MERROWFEN_SNAPSHOT_ID"] = *run.snapshot_id;
    if (run.failure) env["MERROWFEN_FAILURE"] = *run.failure;
    return env;
}

std::optional<HookFailure> run_hook(const Json& repo, std::string_view key, const HookRun& run) {
    const auto env = hook_environment(repo, run);
    const auto secrets = secrets_of(run.tool_env);
    base::ProcessSpec spec{hook_argv(repo, key), env, run.hidden, error_line_bytes_kept(secrets)};
    // Minutes become milliseconds: the default 30 gives 1,800,000 ms, and 0.5 gives 30,000 ms.
    spec.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double, std::ratio<60>>(hook_timeout_minutes(repo)));
    spec.time_limit_grace = HOOK_STOP_GRACE;
    // A shell's children end with it when the time runs out or the program stops.
    spec.own_process_group = true;
    const std::string prefix = prefix_of(key);
    // Used in every message, for example "BEFORE_BACKUP (pg_dump)".
    const std::string name = std::string(key) + " (" + spec.argv.front() + ")";
    std::deque<std::string> last;
    // Bounded window: the 21st line pushes out the oldest, so at most LAST_LINES_KEPT lines
    // remain.
    const auto keep = [&last](std::string line) {
        last.push_back(std::move(line));
        if (last.size() > LAST_LINES_KEPT) last.pop_front();
    };
    try {
        base::OutputProcess child(spec, LAST_LINES_KEPT);
        while (auto raw = child.next_line()) {
            // Blanked before both echo and keep, so a secret reaches neither the console nor the
            // failure report.
            const std::string line = blank_secrets(*raw, secrets, MAX_ERROR_LINE_BYTES);
            base::console::print_line(prefix + line);
            keep(line);
        }
        const base::ExitStatus status = child.wait();
        // The error output comes after the end: it was drained beside the output.
        for (const auto& line : redacted(child.stderr_tail(), run.tool_env)) {
            base::console::print_line(prefix + line);
            keep(line);
        }
        // Order matters. A timeout is reported as a failure with the status the child ended with.
        // Only after that does a program stop become base::Stopping, so a hook cut short by the
        // stop is not mailed as a failure.
        if (child.time_limit_reached())
            return HookFailure{name + " nach " + fmt::format("{:g}", hook_timeout_minutes(repo)) +
                                   " Minuten (HOOK_TIMEOUT) abgebrochen",
                               status,
                               {last.begin(), last.end()}};
        if (base::stopping()) throw base::Stopping(name + " beendet: das Programm endet");
        if (status == 0) return std::nullopt;
        return HookFailure{name + " fehlgeschlagen, Returncode " + std::to_string(status),
                           status,
                           {last.begin(), last.end()}};
    } catch (const base::ProcessError& e) {
        // A start error during shutdown counts as the stop. Otherwise the error text is blanked
        // like output, and the failure carries neither a status nor any lines.
        if (base::stopping()) throw base::Stopping(name + " nicht gestartet: das Programm endet");
        return HookFailure{name + " konnte nicht gestartet werden: " +
                               blank_secrets(e.what(), secrets, MAX_ERROR_LINE_BYTES),
                           std::nullopt,
                           {}};
    }
}

// False both for no hook and for success; base::Stopping from run_hook passes through unchanged.
bool run_hook_reporting(const Json& repo, std::string_view key, const HookRun& run) {
    if (!has_hook(repo, key)) return false;
    const auto failure = run_hook(repo, key, run);
    if (!failure) return false;
    const std::string repo_name = plain_text(require(repo, "REPO_NAME"));
    std::string text = "Backup von " + repo_name + ": " + failure->what;
    for (const auto& line : failure->last_lines) text += "\n  " + line;
    base::log::APP.error(text);
    // The last field names the hook, for example "AFTER_BACKUP fehlgeschlagen".
    send_failure_mail(repo, {failure->what, failure->status, failure->last_lines,
                             std::string(key) + " fehlgeschlagen"});
    return true;
}

}  // namespace merrowfen::app
