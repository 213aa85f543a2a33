#include "app/driver.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "app/backup.hpp"
#include "app/check.hpp"
#include "app/config.hpp"
#include "app/overdue_alarm.hpp"
#include "app/power.hpp"
#include "app/root_checks.hpp"
#include "app/status_file.hpp"
#include "app/systray/systray.hpp"
#include "app/tray_status.hpp"
#include "app/update/start_marker.hpp"
#include "app/update/update_check.hpp"
#include "app/windows_form.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/instance_lock.hpp"
#include "base/log.hpp"
#include "base/path_trust.hpp"
#include "base/process.hpp"
#include "base/scheduler.hpp"
#include "base/stop_signals.hpp"
#include "base/text.hpp"

namespace merrowfen::app {

namespace log = base::log;

namespace {

constexpr auto TOOL_STOP_GRACE = std::chrono::seconds(30);
constexpr auto TRAY_STOP_WAIT = std::chrono::seconds(2);
const std::filesystem::path LOG_FILE = "../backup.log";
// Update checks run one after the other anyway; waiting in the scheduler, a check that
// comes due holds no thread (one per repository would wait at start).
const std::string UPDATE_GROUP = "update";
const std::string BACKUP_GROUP = "backup";

// The one way the program stops, whoever asks (a signal, the tray's "Beenden"): no new
// runs, and running tools get SIGINT so restic removes its lock, then the runs end.
void stop_program(base::Scheduler& scheduler) {
    scheduler.shutdown();
    base::interrupt_children(TOOL_STOP_GRACE);
}

void apply_log_level(const Json& level) {
    if (!level.is_string()) return;
    const auto& name = level.get_ref<const std::string&>();
    if (name == "DEBUG") log::add_file_sink(LOG_FILE, log::Level::Debug);
    if (name == "INFO") log::add_file_sink(LOG_FILE, log::Level::Info);
    if (name == "ERROR") log::add_file_sink(LOG_FILE, log::Level::Error);
}

// The job's name in the scheduler's records; looked up without failing, since the
// name is read for the log record only after the jobs are added.
std::string job_label(const Json& repo, std::size_t index) {
    const auto it = repo.find("REPO_NAME");
    if (it != repo.end() && it->is_string()) return it->get<std::string>();
    return "#" + std::to_string(index + 1);
}

// Boundary: the start-up update check. A failure is logged and start-up goes on; a
// hand-over to an installer ends the process inside and never comes back here.
void run_startup_update_check(std::stop_token stop) noexcept {
    try {
        search_for_update(stop);
    } catch (const base::Stopping& e) {
        log::APP.info(std::string("Update-Check abgebrochen: ") + e.what());
    } catch (const std::exception& e) {
        log::APP.failure("Update fehlgeschlagen", e);
    }
}

// What the jobs of all repositories share beside the scheduler.
struct SharedByJobs {
    std::shared_ptr<StatusFile> status_file{};
    std::shared_ptr<OverdueAlarm> overdue{};
    std::shared_ptr<Pinger> pinger = std::make_shared<Pinger>();
    std::shared_ptr<CheckTimes> check_times{};
    std::shared_ptr<TrayStatus> tray_status{};  // only with MERROWFEN_TRAY_STATUS
    // The check jobs and when each is first due: not at start, as the backups are.
    std::vector<std::pair<base::JobId, base::TimePoint>> first_checks{};
};

// The backup job, and with MERROWFEN_TRAY_STATUS the tray told when it runs and how it ended.
void run_backup(const Json& repo, const SharedByJobs& shared) {
    TrayStatus* tray_status = shared.tray_status.get();
    if (!tray_status)
        return backup_job(repo, shared.status_file.get(), shared.overdue.get(),
                          shared.pinger.get());
    const std::string name = plain_text(require(repo, "REPO_NAME"));
    tray_status->run_started(name);
    struct Gone {  // a stop ends the run without an outcome
        TrayStatus& tray;
        const std::string& name;
        ~Gone() { tray.run_gone(name); }
    } gone{*tray_status, name};
    backup_job(repo, shared.status_file.get(), shared.overdue.get(), shared.pinger.get(),
               [tray_status, &name](const RunOutcome& run) { tray_status->run_ended(name, run); });
}

// What a record waiting for mains power waits for, while the machine runs on battery.
std::string mains_power_wait() {
    return on_battery() ? "Netzstrom (der Rechner läuft auf Akku)" : "";
}

// The wait of a record's runs that are held back on battery, or none.
std::function<std::string()> power_wait_of(const Json& repo) {
    return skip_on_battery(repo, settings().INSTALLATION.skip_on_battery)
               ? std::function<std::string()>(mains_power_wait)
               : nullptr;
}

// The record's check job, beside its backup: restic's check locks the repository
// exclusively, so the two never run at once (`repository`), and a check is as heavy as a
// backup, so it takes one of the backups' places and waits for mains power as a backup does.
void register_check(const Json& repo, std::size_t index, base::Scheduler& scheduler,
                    const std::shared_ptr<std::mutex>& repository, SharedByJobs& shared) {
    if (!shared.check_times) shared.check_times = std::make_shared<CheckTimes>(CHECK_TIMES_FILE);
    const auto id = scheduler.add_job(
        {.name = "Prüfung " + job_label(repo, index),
         .interval_minutes = check_interval_minutes(repo),
         .run =
             [&repo, repository, times = shared.check_times, status_file = shared.status_file] {
                 const std::lock_guard hold(*repository);
                 // Waited for the backup while the program began to stop: nothing to start.
                 if (base::stopping()) return;
                 check_job(repo, *times, status_file.get());
             },
         .interval_source = "CHECK_INTERVAL",
         .group = BACKUP_GROUP,
         .waits_for = power_wait_of(repo)});
    shared.first_checks.emplace_back(
        id, first_check_time(repo, *shared.check_times, std::chrono::system_clock::now()));
}

void register_repositories(const Json& repositories, base::Scheduler& scheduler,
                           std::stop_token stop, SharedByJobs& shared) {
    const auto& overdue = shared.overdue;
    const auto& tray_status = shared.tray_status;
    const auto overdue_setting = overdue_minutes_setting(settings().INSTALLATION.overdue_minutes);
    if (!repositories.is_array()) throw base::ConfigError("REPOSITORIES is not a list");
    for (std::size_t i = 0; i < repositories.size(); ++i) {
        const Json& repo = repositories[i];
        const bool valid = validate_repo_config(repo);
        // A record that cannot be scheduled stops only itself, not every other backup.
        const auto unschedulable = valid ? backup_interval_problem(repo) : std::nullopt;
        if (valid && !unschedulable) {
            const auto repository = std::make_shared<std::mutex>();
            scheduler.add_job({.name = "Backup " + job_label(repo, i),
                               .interval_minutes = backup_interval_minutes(repo),
                               .run =
                                   [&repo, &shared, repository] {
                                       const std::lock_guard hold(*repository);
                                       // Waited for a check while the program began to stop.
                                       if (base::stopping()) return;
                                       run_backup(repo, shared);
                                   },
                               .interval_source = "BACKUP_INTERVAL",
                               .group = BACKUP_GROUP,
                               .waits_for = power_wait_of(repo)});
            if (tray_status) tray_status->add(plain_text(require(repo, "REPO_NAME")));
            overdue->watch(repo, overdue_limit_minutes(repo, overdue_setting),
                           std::chrono::steady_clock::now());
            scheduler.add_job({.name = "Update-Check " + job_label(repo, i),
                               .interval_minutes = UPDATE_CHECK_INTERVAL_MINUTES,
                               .run = [stop] { scheduled_update_check(stop); },
                               .interval_source = "update interval",
                               .group = UPDATE_GROUP});
            if (has_check(repo)) register_check(repo, i, scheduler, repository, shared);
            log::APP.info("Füge Repo " + plain_text(require(repo, "REPO_NAME")) +
                          " zum Scheduler hinzu.");
        } else {
            log::APP.error("Repo " + plain_text(require(repo, "REPO_NAME")) +
                           " hat ungültige Konfiguration." +
                           (unschedulable ? " " + *unschedulable : ""));
        }
    }
}

// A program killed while it replaced a file left the file whole (old or new) and its
// hidden temporary beside it. Run under the instance lock, before anything writes there.
void remove_crash_leftovers(const Settings& s) {
    std::size_t removed = base::remove_pending_leftovers(s.UPDATE_CACHE_DIR) +
                          base::remove_pending_leftovers(s.METADATA_DIR) +
                          base::remove_pending_leftovers(s.TARGET_DIR);
    // The check times lie beside the configuration, among the user's files: only their names.
    removed += base::remove_pending_leftovers(CHECK_TIMES_FILE.parent_path(),
                                              base::utf8_of(CHECK_TIMES_FILE.filename()));
    // The status file's directory is often another account's: only our own names.
    if (const auto& status = s.INSTALLATION.status_file) {
        const auto path = base::path_from_utf8(*status);
        removed +=
            base::remove_pending_leftovers(path.parent_path(), base::utf8_of(path.filename()));
    }
    if (removed > 0)
        log::APP.info(std::to_string(removed) +
                      " halb geschriebene Datei(en) eines abgebrochenen Laufs entfernt.");
}

}  // namespace

int main(const std::vector<std::string>& /*cmd_args*/) {
    const auto& s = settings();
    // Before anything is read or locked: as root, a file another account may change would
    // let that account choose what root backs up, runs and trusts.
    refuse_paths_others_may_change(
        paths_root_relies_on(s.INSTALLATION, s.INSTALL_DIR, s.UPDATE_CACHE_DIR, restic_binary()));
    // The update cache's folder in the per-machine data folder (Windows): made ours before
    // anything could be planted in it, refused when another account may write it.
    if (const auto problem = base::make_private_directory(s.UPDATE_CACHE_DIR.parent_path()))
        throw base::Error("Merrowfen startet nicht: " + *problem +
                          ". Der Ordner darf nur für SYSTEM, die Administratoren und das Konto "
                          "der Installation beschreibbar sein.");
    // One program per installation, before anything runs: a second start (the service
    // and a log-in, a double click) would run every backup twice.
    const auto instance = base::InstanceLock::try_acquire(INSTANCE_LOCK_FILE);
    if (!instance)
        throw base::Error("Merrowfen läuft für diese Installation schon (" +
                          base::utf8_of(INSTANCE_LOCK_FILE) +
                          " ist gesperrt); dieser zweite Start endet.");
    remove_crash_leftovers(s);
    const Json config = load_config();
    apply_log_level(require(config, "LOG_LEVEL", "configuration document"));

    // Watched from before the start-up check: a slow update server must not keep
    // SIGTERM from ending the program. A stop ends the check at once.
    std::stop_source stop;
    base::StopSignalWatcher stop_watcher(
        [stop](int signal_number) mutable {
            log::APP.info("Signal " + std::to_string(signal_number) +
                          " empfangen, Programm wird beendet.");
            request_stop(stop);
        },
        [] {
            log::reopen_files();
            log::APP.info("Logdatei neu geöffnet.");
        });
    // Said at start, not first when a hand-over reads it.
    (void)update_start_seconds();
    run_startup_update_check(stop.get_token());
    // Up: a hand-over that started this program waits for this, also when it was told
    // to stop during the check (a stop is no failure to start).
    mark_started();
    if (stop.stop_requested()) return 0;

    auto scheduler = std::make_shared<base::Scheduler>();
    std::string problem;
    scheduler->limit_group(BACKUP_GROUP, max_parallel_backups(settings().INSTALLATION, &problem));
    if (!problem.empty()) log::APP.error(problem);
    scheduler->limit_group(UPDATE_GROUP, 1);
    problem.clear();
    scheduler->set_resume_delay(resume_delay(s.INSTALLATION.resume_delay_seconds, &problem));
    if (!problem.empty()) log::APP.error(problem);
    const std::stop_callback stop_scheduler(stop.get_token(),
                                            [scheduler] { stop_program(*scheduler); });

    std::shared_ptr<StatusFile> status_file;
    if (const auto& path = settings().INSTALLATION.status_file)
        status_file =
            std::make_shared<StatusFile>(base::path_from_utf8(*path), settings().APP_VERSION);
    const auto tray_status = s.INSTALLATION.tray_status ? std::make_shared<TrayStatus>() : nullptr;
    auto overdue =
        std::make_shared<OverdueAlarm>([status_file, tray_status](const OverdueChange& change) {
            report_overdue_change(change);
            const auto name = plain_text(require(*change.repo, "REPO_NAME"));
            if (status_file) status_file->set_overdue(name, change.overdue);
            if (tray_status) tray_status->set_overdue(name, change.overdue);
        });
    SharedByJobs shared{.status_file = status_file, .overdue = overdue, .tray_status = tray_status};
    register_repositories(require(config, "REPOSITORIES", "configuration document"), *scheduler,
                          stop.get_token(), shared);

    const auto now = std::chrono::system_clock::now();
    for (const auto& job : scheduler->jobs()) scheduler->set_next_run_time(job.id, now);
    for (const auto& [id, when] : shared.first_checks) scheduler->set_next_run_time(id, when);

    std::shared_ptr<SystrayApp> tray;
    if (windows_form() == WindowsForm::Service) {
        // A service's session has no desktop, as a headless server has none.
        log::APP.info("Als Windows-Dienst gestartet: Merrowfen läuft ohne Tray-Symbol.");
    } else if (has_graphical_session()) {
        tray = std::make_shared<SystrayApp>([stop]() mutable { request_stop(stop); });
        tray->start_systray_thread();
    } else {
        // A server has no desktop; a backup runner must run there all the same.
        log::APP.info(
            "Kein grafischer Desktop (DISPLAY, WAYLAND_DISPLAY): Merrowfen läuft ohne "
            "Tray-Symbol.");
    }

    if (tray && tray_status) {
        tray_status->show_on([tray](const TrayView& view) { tray->show_status(view); });
        tray_status->start();
    }

    overdue->start();
    scheduler->start();
    if (tray_status) {
        tray_status->stop();
        tray_status->show_on({});
    }
    if (tray) tray->stop(TRAY_STOP_WAIT);
    return 0;
}

}  // namespace merrowfen::app
