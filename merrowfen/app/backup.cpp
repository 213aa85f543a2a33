#include "app/backup.hpp"

#include <chrono>

#include "app/hooks.hpp"
#include "app/installation.hpp"
#include "app/pinger.hpp"
#include "app/report_mail.hpp"
#include "app/restic_command.hpp"
#include "app/retention.hpp"
#include "app/run_end.hpp"
#include "app/run_time_limit.hpp"
#include "base/console.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/process.hpp"

namespace merrowfen::app {

namespace log = base::log;
using base::console::print_line;

std::optional<std::string> restic_binary(Os os) {
    if (const auto paths = tool_paths(os)) return paths->unlock;
    return std::nullopt;
}

std::optional<std::string> restic_binary() {
    return restic_binary(settings().OS);
}

namespace {

// What every child of one run is given: the record's variables, none of the
// installation's settings.
struct RunEnvironment {
    std::map<std::string, std::string> variables;
    std::vector<std::string> hidden{INSTALLATION_VARIABLES.begin(), INSTALLATION_VARIABLES.end()};
};

// Its exit status is not looked at: the backup is tried in any case, unless RUN_TIMEOUT
// cut the unlock short. Then the repository did not answer and the backup would hang
// there as well: the run has failed, and that is reported here. Returns false then.
bool unlock(const Json& repo, const RunEnvironment& env) {
    bool cut = false;
    const base::ExitStatus status = base::run_with_inherited_streams(
        with_run_time_limit({unlock_command(settings().OS, repo), env.variables, env.hidden}, repo),
        &cut);
    if (!cut) return true;
    const std::string name = plain_text(require(repo, "REPO_NAME"));
    end_unfinished_command(
        repo,
        {.stopped = "Unlock von " + name + " beendet, Returncode " + std::to_string(status),
         .headline = "Unlock von " + name + " " + run_time_limit_text(repo) + ", Returncode " +
                     std::to_string(status) + "; das Backup wurde übersprungen",
         .failure = {"Unlock " + run_time_limit_text(repo) + "; das Backup wurde übersprungen",
                     status,
                     {}}});
    return false;
}

// On the summary: its record, the end of restic, and the report.
void on_summary(const Json& repo, const Json& message, base::OutputProcess& child,
                const RunEnvironment& env) {
    log::ROOT.info("Backupprozess beendet: " + message.dump());
    const base::ExitStatus status = child.wait();
    send_report(repo, message, status);
    // restic's 3 (some files could not be read) comes with a summary: the report goes
    // out as always, and the failure mail says what the report's subject cannot.
    if (status != 0)
        send_failure_mail(repo, {"Backup mit Fehlern beendet (Returncode " +
                                     std::to_string(status) + "); der Bericht wurde verschickt",
                                 status, redacted(child.stderr_tail(), env.variables)});
}

// Every line of the backup's output until it ends: echoed, and each summary acted on.
// Returns the last summary, if one came.
std::optional<Json> echo_until_output_ends(const Json& repo, base::OutputProcess& child,
                                           const RunEnvironment& env, bool print_progress) {
    // Declared after the child, so what it holds is written before the child is waited for.
    base::console::LineBatch echoed;
    // The operator sees every line as soon as restic wrote it, yet the lines that came
    // in one read go out in one write.
    const auto flush = [&echoed] { echoed.flush(); };
    ToolLineReader reader;
    std::optional<Json> summary;
    bool cut_reported = false;
    while (auto raw = child.next_line(flush)) {
        if (child.last_line_cut()) {
            // Not a message restic writes; the run goes on without it.
            echoed.flush();
            if (!std::exchange(cut_reported, true))
                log::APP.error("Backup von " + plain_text(require(repo, "REPO_NAME")) +
                               ": eine Zeile der Ausgabe ist länger als " +
                               std::to_string(base::MAX_OUTPUT_LINE_LENGTH) +
                               " Bytes und wird übersprungen.");
            continue;
        }
        if (!reader.read(*raw)) continue;
        if (print_progress) echoed.add(reader.echo());
        if (!reader.summary()) continue;
        echoed.flush();
        summary = *reader.summary();
        on_summary(repo, *summary, child, env);
    }
    echoed.flush();
    return summary;
}

// The end of a run once restic's output ended: retention after a full success, the
// failure of a run without a summary.
RunOutcome end_of_run(const Json& repo, base::OutputProcess& child, const RunEnvironment& env,
                      std::optional<Json> summary) {
    RunOutcome outcome{.exit_status = child.wait(), .summary = std::move(summary)};
    const base::ExitStatus status = *outcome.exit_status;
    if (child.time_limit_reached()) {
        // A hung restic cut short is a failed run, whatever it managed to say before.
        const std::string name = plain_text(require(repo, "REPO_NAME"));
        outcome.summary.reset();
        end_unfinished_command(
            repo,
            {.stopped = "Backup von " + name + " beendet, Returncode " + std::to_string(status),
             .headline = "Backup von " + name + " " + run_time_limit_text(repo) + ", Returncode " +
                         std::to_string(status),
             .failure = {"Backup " + run_time_limit_text(repo), status,
                         redacted(child.stderr_tail(), env.variables)}});
        return outcome;
    }
    if (outcome.summary) {
        // Old snapshots go only after a backup that fully succeeded, so a failing backup
        // never thins out what is left.
        if (status == 0 && has_forget_policy(repo))
            run_forget(settings().OS, repo, env.variables, env.hidden);
        return outcome;
    }
    const std::string name = plain_text(require(repo, "REPO_NAME"));
    end_unfinished_command(
        repo, {.stopped = "Backup von " + name + " beendet, Returncode " + std::to_string(status),
               .headline = "Backup von " + name + " ohne Zusammenfassung beendet, Returncode " +
                           std::to_string(status),
               .failure = {"Backup ohne Zusammenfassung beendet", status,
                           redacted(child.stderr_tail(), env.variables)}});
    return outcome;
}

// What comes around a run when the record asks for it: the monitoring pings and the
// commands after it. The run's own result stays what it was.
struct AroundRun {
    const Json& repo;
    const RunEnvironment& env;
    Pinger* pinger;

    void ping(Ping kind, const std::string& body) const {
        if (pinger) pinger->ping(repo, kind, body);
    }
    HookRun hook_run(std::optional<base::ExitStatus> status) const {
        return {.tool_env = env.variables, .hidden = env.hidden, .exit_status = status};
    }
    // `what` in the failure mail's words, `lines` already blanked.
    void failed(const std::string& what, std::optional<base::ExitStatus> status,
                const std::vector<std::string>& lines) const {
        HookRun run = hook_run(status);
        run.failure = what;
        run_hook_reporting(repo, ON_FAILURE, run);
        std::string body = what;
        for (const auto& line : lines) body += "\n" + line;
        ping(Ping::Failure, body);
    }
    void ended(const RunOutcome& outcome, const std::vector<std::string>& lines) const {
        if (!succeeded(outcome)) {
            failed(outcome.summary ? "Backup mit Fehlern beendet (Returncode " +
                                         std::to_string(*outcome.exit_status) + ")"
                                   : "Backup ohne Zusammenfassung beendet",
                   outcome.exit_status, lines);
            return;
        }
        HookRun run = hook_run(outcome.exit_status);
        if (const auto id = outcome.summary->find("snapshot_id");
            id != outcome.summary->end() && id->is_string())
            run.snapshot_id = id->get<std::string>();
        // A failing command afterwards is reported on its own; the backup is made.
        run_hook_reporting(repo, AFTER_BACKUP, run);
        ping(Ping::Success, "Backupprozess beendet: " + outcome.summary->dump());
    }
    // True when the backup may go on. A failure is the run's: logged, mailed, and the
    // commands and ping of a failed run follow.
    bool before_backup() const {
        if (!has_hook(repo, BEFORE_BACKUP)) return true;
        const auto failure = run_hook(repo, BEFORE_BACKUP, hook_run(std::nullopt));
        if (!failure) return true;
        const std::string what = failure->what + "; das Backup wurde übersprungen";
        std::string text = "Backup von " + plain_text(require(repo, "REPO_NAME")) + ": " + what;
        for (const auto& line : failure->last_lines) text += "\n  " + line;
        log::APP.error(text);
        send_failure_mail(repo, {what, failure->status, failure->last_lines});
        failed(what, std::nullopt, failure->last_lines);
        return false;
    }
};

}  // namespace

RunOutcome backup(const Json& repo, bool print_progress, Pinger* pinger) {
    print_line("Job: " + plain_text(require(repo, "REPO_NAME")));
    const RunEnvironment env{tool_environment(repo)};
    const AroundRun around{repo, env, pinger};
    around.ping(Ping::Start, "");
    try {
        if (!around.before_backup()) return {};
        if (!unlock(repo, env)) {
            around.failed("Unlock " + run_time_limit_text(repo), std::nullopt, {});
            return {};
        }
        base::OutputProcess child(
            with_run_time_limit({backup_command(settings().OS, repo), env.variables, env.hidden,
                                 error_line_bytes_kept(secrets_of(env.variables))},
                                repo));
        auto summary = echo_until_output_ends(repo, child, env, print_progress);
        RunOutcome outcome = end_of_run(repo, child, env, std::move(summary));
        around.ended(outcome, redacted(child.stderr_tail(), env.variables));
        return outcome;
    } catch (const base::Stopping&) {
        throw;
    } catch (const std::exception& e) {
        // The failure mail and the scheduler's record come from the caller.
        around.failed(std::string("Backup-Job fehlgeschlagen: ") + e.what(), std::nullopt, {});
        throw;
    }
}

void backup_job(const Json& repo, StatusFile* status_file, OverdueAlarm* overdue, Pinger* pinger,
                const std::function<void(const RunOutcome&)>& on_end) {
    const auto now = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const double started = now();
    auto note = [&](RunOutcome outcome) {
        if (overdue) overdue->run_ended(repo, succeeded(outcome), std::chrono::steady_clock::now());
        if (on_end) on_end(outcome);
        if (!status_file) return;
        outcome.started = started;
        outcome.ended = now();
        status_file->record(plain_text(require(repo, "REPO_NAME")), outcome);
    };
    try {
        note(backup(repo, true, pinger));
    } catch (const base::Stopping&) {
        throw;
    } catch (const std::exception& e) {
        send_failure_mail(
            repo, {std::string("Backup-Job fehlgeschlagen: ") + e.what(), std::nullopt, {}});
        note({});
        throw;
    }
}

}  // namespace merrowfen::app
