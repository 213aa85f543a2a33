#include "app/backup.hpp"

#include <chrono>

#include "app/installation.hpp"
#include "app/report_mail.hpp"
#include "app/restic_command.hpp"
#include "app/retention.hpp"
#include "base/console.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/process.hpp"

namespace merrowfen::app {

namespace log = base::log;
using base::console::print_line;

namespace {

void log_run_without_summary(const Json& repo, base::ExitStatus status,
                             const std::vector<std::string>& stderr_tail) {
    std::string text = "Backup von " + plain_text(require(repo, "REPO_NAME")) +
                       " ohne Zusammenfassung beendet, Returncode " + std::to_string(status);
    for (const auto& line : stderr_tail) text += "\n  " + line;
    log::APP.error(text);
    send_failure_mail(repo, {"Backup ohne Zusammenfassung beendet", status, stderr_tail});
}

}  // namespace

std::optional<std::string> restic_binary(Os os) {
    if (const auto paths = tool_paths(os)) return paths->unlock;
    return std::nullopt;
}

std::optional<std::string> restic_binary() {
    return restic_binary(settings().OS);
}

RunOutcome backup(const Json& repo, bool print_progress) {
    RunOutcome outcome;
    print_line("Job: " + plain_text(require(repo, "REPO_NAME")));
    const auto env = tool_environment(repo);
    const std::vector<std::string> hidden(INSTALLATION_VARIABLES.begin(),
                                          INSTALLATION_VARIABLES.end());

    base::run_with_inherited_streams({unlock_command(settings().OS, repo), env, hidden});

    const auto argv = backup_command(settings().OS, repo);
    base::OutputProcess child({argv, env, hidden, error_line_bytes_kept(secrets_of(env))});
    // Declared after the child, so what it holds is written before the child is waited for.
    base::console::LineBatch echoed;
    // The operator sees every line as soon as restic wrote it, yet the lines that came
    // in one read go out in one write.
    const auto flush = [&echoed] { echoed.flush(); };
    ToolLineReader reader;
    bool summary_seen = false;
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
        const Json& message = *reader.summary();
        summary_seen = true;
        log::ROOT.info("Backupprozess beendet: " + message.dump());
        const base::ExitStatus status = child.wait();
        outcome.summary = message;
        send_report(repo, message, status);
        // restic's 3 (some files could not be read) comes with a summary: the report
        // goes out as always, and the failure mail says what the report's subject
        // cannot.
        if (status != 0)
            send_failure_mail(repo, {"Backup mit Fehlern beendet (Returncode " +
                                         std::to_string(status) + "); der Bericht wurde verschickt",
                                     status, redacted(child.stderr_tail(), env)});
    }
    echoed.flush();
    const base::ExitStatus status = child.wait();
    outcome.exit_status = status;
    if (summary_seen) {
        // Old snapshots go only after a backup that fully succeeded, so a failing backup
        // never thins out what is left.
        if (status == 0 && has_forget_policy(repo)) run_forget(settings().OS, repo, env, hidden);
        return outcome;
    }
    // Our own stop sent the tool SIGINT: that is how a run ends, not how it fails.
    if (base::stopping())
        throw base::Stopping("Backup von " + plain_text(require(repo, "REPO_NAME")) +
                             " beendet, Returncode " + std::to_string(status));
    log_run_without_summary(repo, status, redacted(child.stderr_tail(), env));
    return outcome;
}

void backup_job(const Json& repo, StatusFile* status_file, OverdueAlarm* overdue) {
    const auto now = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const double started = now();
    auto note = [&](RunOutcome outcome) {
        if (overdue) overdue->run_ended(repo, succeeded(outcome), std::chrono::steady_clock::now());
        if (!status_file) return;
        outcome.started = started;
        outcome.ended = now();
        status_file->record(plain_text(require(repo, "REPO_NAME")), outcome);
    };
    try {
        note(backup(repo));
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
