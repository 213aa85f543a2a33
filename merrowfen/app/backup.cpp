#include "app/backup.hpp"

#include <chrono>

#include "app/installation.hpp"
#include "app/report_mail.hpp"
#include "app/retention.hpp"
#include "base/console.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/shell_words.hpp"

namespace merrowfen::app {

namespace log = base::log;
using base::console::print_line;

namespace {

Os running_os() {
    const auto& s = settings();
    return s.ON_WINDOWS ? Os::Windows : s.ON_MAC ? Os::Mac : s.ON_LINUX ? Os::Linux : Os::Other;
}

// The tool's error output may quote a repository location or a message holding a
// secret; what reaches our log has those values blanked.
std::string redact(std::string line, const std::map<std::string, std::string>& env) {
    for (const char* name : {"RESTIC_PASSWORD", "AWS_SECRET_ACCESS_KEY", "AWS_ACCESS_KEY_ID",
                             "RESTIC_REST_PASSWORD"}) {
        const auto it = env.find(name);
        if (it == env.end() || it->second.empty()) continue;
        for (auto at = line.find(it->second); at != std::string::npos;
             at = line.find(it->second, at + 3)) {
            line.replace(at, it->second.size(), "***");
        }
    }
    return line;
}

void log_run_without_summary(const Json& repo, base::ExitStatus status,
                             const std::vector<std::string>& stderr_tail) {
    std::string text = "Backup von " + plain_text(require(repo, "REPO_NAME")) +
                       " ohne Zusammenfassung beendet, Returncode " + std::to_string(status);
    for (const auto& line : stderr_tail) text += "\n  " + line;
    log::APP.error(text);
    send_failure_mail(repo, {"Backup ohne Zusammenfassung beendet", status, stderr_tail});
}

}  // namespace

std::vector<std::string> redacted(const std::vector<std::string>& lines,
                                  const std::map<std::string, std::string>& env) {
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(redact(line, env));
    return out;
}

std::optional<std::string> restic_binary(Os os) {
    switch (os) {
        case Os::Linux:
            return "./merrowfen_linux_64";
        case Os::Windows:
            return ".\\merrowfen_windows_64.exe";
        default:
            return std::nullopt;
    }
}

std::optional<std::string> restic_binary() {
    return restic_binary(running_os());
}

std::map<std::string, std::string> tool_environment(const Json& repo) {
    std::map<std::string, std::string> env;
    env["RESTIC_PASSWORD"] = require_text(repo, "RESTIC_PASSWORD");
    env["RESTIC_PACK_SIZE"] = require_text(repo, "RESTIC_PACK_SIZE");
    const Json& backend = require(repo, "REPO_BACKEND");
    if (backend == "S3") {
        env["AWS_ACCESS_KEY_ID"] = require_text(repo, "AWS_ACCESS_KEY_ID");
        env["AWS_SECRET_ACCESS_KEY"] = require_text(repo, "AWS_SECRET_ACCESS_KEY");
    } else if (backend == "REST") {
        // The REST server's login reaches restic through its own two variables.
        env["RESTIC_REST_USERNAME"] = require_text(repo, "REST_USER");
        env["RESTIC_REST_PASSWORD"] = require_text(repo, "REST_PASSWORD");
    }
    return env;
}

std::vector<std::string> backup_command(Os os, const Json& repo) {
    const std::string& url = require_text(repo, "REPO_URL");
    std::vector<std::string> argv = {
        os == Os::Windows ? ".\\merrowfen_windows_64" : "./merrowfen_linux_64",
        "backup",
        "-r",
        url,
        "--compression",
        "max",
        "--json"};
    const std::string& files = require_text(repo, "FILES_TO_BACKUP");
    const auto words =
        os == Os::Windows ? base::split_whitespace_words(files) : base::split_shell_words(files);
    argv.insert(argv.end(), words.begin(), words.end());
    // No shell stands between us and restic, so quotes around the pattern would become
    // part of it; an empty pattern would exclude nothing and is left out.
    const std::string& exclude = require_text(repo, "EXCLUDE_FILES");
    if (!exclude.empty()) argv.push_back("--exclude=" + exclude);
    return argv;
}

RunOutcome backup(const Json& repo, bool print_progress) {
    RunOutcome outcome;
    print_line("Job: " + plain_text(require(repo, "REPO_NAME")));
    const auto env = tool_environment(repo);
    const std::vector<std::string> hidden(INSTALLATION_VARIABLES.begin(),
                                          INSTALLATION_VARIABLES.end());

    const auto tool = restic_binary();
    if (!tool) throw base::Error("no backup tool on this platform");
    const std::string& url = require_text(repo, "REPO_URL");
    base::run_with_inherited_streams({{*tool, "-r", url, "unlock"}, env, hidden});

    const auto argv = backup_command(running_os(), repo);
    base::OutputProcess child({argv, env, hidden});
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
        if (status == 0 && has_forget_policy(repo)) run_forget(running_os(), repo, env, hidden);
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
