// Weeks of runs in a minute and a half: twenty repositories backed up every 0.75 seconds by
// a restic the test writes, each report mailed to the SMTP test server and each run noted
// in the status file, for at least 2 000 runs (20 000 with MERROWFEN_LONG_TESTS=1). After
// the first runs and again at the end the machine goes on battery, so every repository's
// run waits for mains power without a thread: the program at rest. It must hold the same
// threads and descriptors both times, LeakSanitizer must find nothing once it ends (ASan
// build), every repository must have run at each time its interval gave it while on mains,
// and the status file must show each one's last run. The threads, descriptors and memory at
// rest are printed as a benchmark's figures; memory is not judged.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "integration/backup_fixture.hpp"
#include "integration/test_servers.hpp"

namespace merrowfen::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The program is built as this test is: in the ASan build LeakSanitizer runs as it ends.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool LEAKS_CHECKED = true;
#else
constexpr bool LEAKS_CHECKED = false;
#endif

constexpr int REPOSITORIES = 20;
// BACKUP_INTERVAL in minutes: 0.75 s.
constexpr double INTERVAL_MINUTES = 0.0125;
constexpr double INTERVAL_SECONDS = INTERVAL_MINUTES * 60;
// One more repository, which runs on battery too: its times are when the scheduler asks the
// waiting ones again, so they start soon after the charger is back.
const std::string PACER = "Takt";
constexpr double PACER_MINUTES = 0.025;
constexpr double PACER_SECONDS = PACER_MINUTES * 60;
// The figures at rest are the fewest seen over two of the pacer's runs.
constexpr auto REST_SPAN = std::chrono::milliseconds(static_cast<int>(2 * PACER_SECONDS * 1000));

bool long_tests() {
    const char* flag = std::getenv("MERROWFEN_LONG_TESTS");
    return flag && std::string(flag) == "1";
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// restic as the soak needs it: an unlock notes its time; a backup is the repository's next
// run, numbered from 1, whose summary carries the number, and every fifth ends with restic's
// 3 (files it could not read), so a last run and the last success differ now and then. Both
// note their time in RECORD/NAME, for the status file's times.
const char* const FAKE_RESTIC = R"sh(#!/bin/bash
set -u
record=RECORD
repository='' backup=0
while (($#)); do
  case $1 in
    -r) repository=$2; shift ;;
    backup) backup=1 ;;
  esac
  shift
done
name=${repository##*/}
if ((backup == 0)); then
  echo "unlock $EPOCHREALTIME" >>"$record/$name"
  exit 0
fi
n=0
[[ -f $record/$name.count ]] && read -r n <"$record/$name.count"
n=$((n + 1))
echo "$n" >"$record/$name.count"
status=0
((n % 5 == 0)) && status=3
echo '{"message_type":"status","percent_done":0.5}'
printf '{"message_type":"summary","files_new":%d,"files_changed":1,"dirs_new":0,"dirs_changed":1,"data_added":%d,"total_duration":0.25,"snapshot_id":"%s-%d"}\n' \
  "$n" "$((n * 1000 + 7))" "$name" "$n"
echo "backup $EPOCHREALTIME $n $status" >>"$record/$name"
exit "$status"
)sh";

int planned_status(int run) {
    return run % 5 == 0 ? 3 : 0;
}

// One look at the program in /proc.
struct Figures {
    int threads = 0;
    int descriptors = 0;
    long rss_kb = 0;
    bool has_children = false;
};

int entries(const fs::path& dir) {
    std::error_code error;
    int n = 0;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) ++n;
    return n;
}

Figures look_at(int pid) {
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    Figures f;
    f.threads = entries(proc / "task");
    f.descriptors = entries(proc / "fd");
    std::error_code error;
    for (fs::directory_iterator it(proc / "task", error), end; !error && it != end;
         it.increment(error)) {
        std::ifstream children(it->path() / "children");
        std::string pid_text;
        if (children >> pid_text) f.has_children = true;
    }
    std::ifstream status(proc / "status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) f.rss_kb = std::atol(line.c_str() + 6);
    return f;
}

// The program at rest: the fewest threads and descriptors seen over `span` at moments
// without a restic, with the memory of the latest such moment. Only the pacer's runs come
// and go meanwhile; between two of them the program holds only what it keeps.
struct Rest {
    int threads = INT_MAX;
    int descriptors = INT_MAX;
    long rss_kb = 0;
};

Rest at_rest(int pid, std::chrono::milliseconds span) {
    Rest rest;
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
        const Figures f = look_at(pid);
        if (!f.has_children && f.threads > 0) {
            rest.threads = std::min(rest.threads, f.threads);
            rest.descriptors = std::min(rest.descriptors, f.descriptors);
            if (f.threads == rest.threads && f.descriptors == rest.descriptors)
                rest.rss_kb = f.rss_kb;
        }
        std::this_thread::sleep_for(3ms);
    }
    return rest;
}

// What the fake noted of one run.
struct NotedRun {
    double unlocked = 0;
    double ended = 0;
    int status = 0;
};

// RECORD/NAME: the unlock before each backup, by run number.
std::map<int, NotedRun> noted_runs(const fs::path& file) {
    std::map<int, NotedRun> runs;
    double unlocked = 0;
    for (const auto& line : lines(read_file(file))) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "unlock") {
            in >> unlocked;
        } else {
            NotedRun run{.unlocked = unlocked};
            int n = 0;
            in >> run.ended >> n >> run.status;
            runs[n] = run;
        }
    }
    return runs;
}

std::string repository_name(int i) {
    return (i < 10 ? "Soak0" : "Soak") + std::to_string(i);
}

// The twenty and the pacer.
std::vector<std::string> all_names() {
    std::vector<std::string> names;
    for (int i = 1; i <= REPOSITORIES; ++i) names.push_back(repository_name(i));
    names.push_back(PACER);
    return names;
}

// Backups begun, as the fake counted them.
int backups_begun(const fs::path& record) {
    int total = 0;
    for (const auto& name : all_names()) {
        std::ifstream in(record / (name + ".count"));
        int n = 0;
        if (in >> n) total += n;
    }
    return total;
}

// The report mails the server took, per repository: run number and Returncode, in order.
struct Report {
    int run = 0;
    int status = 0;
};

std::string body_value(const std::string& body, const std::string& label) {
    const auto at = body.find(label);
    if (at == std::string::npos) return {};
    const auto from = at + label.size();
    return body.substr(from, body.find('\n', from) - from);
}

std::map<std::string, std::vector<Report>> reports_taken(const SmtpServer& server) {
    std::map<std::string, std::vector<Report>> reports;
    for (int k = 1; fs::exists(server.message_file(k)); ++k) {
        const Json mail = Json::parse(read_file(server.message_file(k)));
        const std::string name =
            mail["subject"].get<std::string>().substr(std::string("Backupreport ").size());
        const std::string body = mail["body"].get<std::string>();
        const std::string snapshot = body_value(body, "Snapshot ID: ");
        reports[name].push_back({.run = std::atoi(snapshot.substr(snapshot.rfind('-') + 1).c_str()),
                                 .status = std::atoi(body_value(body, "Returncode: ").c_str())});
    }
    return reports;
}

// The status file's samples by repository and metric.
std::map<std::string, std::map<std::string, double>> status_samples(const fs::path& file) {
    const Json parsed = Json::parse(
        run_checked({"/usr/bin/python3", TEST_HELPERS_DIR "/parse_prometheus.py", file.string()}));
    std::map<std::string, std::map<std::string, double>> samples;
    for (const auto& sample : parsed["samples"]) {
        if (!sample["labels"].contains("repository")) continue;
        samples[sample["labels"]["repository"].get<std::string>()]
               [sample["name"].get<std::string>()] = sample["value"].get<double>();
    }
    return samples;
}

// SIGTERM, as a service manager sends it, at a moment without a restic and with no more
// threads than at rest, so no run is cut short; at the latest after half a minute.
void stop_at_rest(ProgramRun& run, int pid, const Rest& rest) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
        const Figures f = look_at(pid);
        if (!f.has_children && f.threads <= rest.threads && f.descriptors <= rest.descriptors)
            break;
        std::this_thread::sleep_for(1ms);
    }
    run.send(SIGTERM);
}

// Times on the grid of an interval from `start`, in (from, to].
int grid_points(double start, double interval, double from, double to) {
    const auto index = [&](double t) {
        return static_cast<int>(std::floor((t - start) / interval));
    };
    return std::max(0, index(to) - index(from));
}

struct SoakTest : ProgramFixture {
    fs::path record = dir / "restic";
    fs::path status_file = dir / "status" / "merrowfen.prom";
    fs::path supplies = dir / "power_supply";

    SoakTest() {
        fs::create_directories(record);
        fs::create_directories(status_file.parent_path());
        std::string script = FAKE_RESTIC;
        script.replace(script.find("RECORD"), 6, "'" + record.string() + "'");
        write_file(dir / "restic.sh", script);
        fs::permissions(dir / "restic.sh", fs::perms::owner_all);
        install_tool(dir / "restic.sh");
        std::vector<Json> repos;
        for (int i = 1; i <= REPOSITORIES; ++i)
            repos.push_back(FakeResticFixture::repo(
                repository_name(i),
                {{"BACKUP_INTERVAL", INTERVAL_MINUTES}, {"SKIP_ON_BATTERY", true}}));
        repos.push_back(FakeResticFixture::repo(
            PACER, {{"BACKUP_INTERVAL", PACER_MINUTES}, {"SKIP_ON_BATTERY", false}}));
        write_config(Json{{"LOG_LEVEL", "INFO"}, {"REPOSITORIES", repos}}.dump());
        write_file(supplies / "BAT0" / "type", "Battery\n");
        write_file(supplies / "BAT0" / "scope", "System\n");
        write_file(supplies / "BAT0" / "status", "Discharging\n");
        write_file(supplies / "AC" / "type", "Mains\n");
        set_mains(true);
    }
    // Replaced whole, so the program never reads half a file.
    void set_mains(bool online) const {
        write_file(supplies / "AC" / "online.new", online ? "1\n" : "0\n");
        fs::rename(supplies / "AC" / "online.new", supplies / "AC" / "online");
    }
};

TEST_F(SoakTest, ThousandsOfRunsEndWithTheThreadsDescriptorsAndStatusOfTheirLastRun) {
    const int target = long_tests() ? 20000 : 2000;
    SmtpServer server;
    auto env = server.settings();
    env["MERROWFEN_STATUS_FILE"] = status_file.string();
    env["MERROWFEN_POWER_SUPPLY_DIR"] = supplies.string();
    // A place for each repository: none waits for another's run.
    env["MERROWFEN_MAX_PARALLEL_BACKUPS"] = std::to_string(REPOSITORIES + 1);
    // Whatever the caller's options say, the last word turns the leak check on.
    const char* asan_options = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan_options ? asan_options : "") + ":detect_leaks=1";

    // libcurl reads the system's whole CA bundle for every connection, which OpenSSL 3 takes
    // a fifth of a second of CPU for under ASan: more than the rest of a run. In its own
    // mount namespace the program finds the test CA there instead, and the machine's time
    // goes to the runs. (The mails' TLS, login and verification are as always.)
    const std::string inside = "mount --bind '" + server.ca_file().string() +
                               "' /etc/ssl/certs/ca-certificates.crt && cd '" + work.string() +
                               "' && exec '" + merrowfen_binary() + "'";
    const auto began = std::chrono::steady_clock::now();
    ProgramRun run({"unshare", "--mount", "--propagation", "private", "bash", "-c", inside},
                   dir.path(), env);
    const int pid = run.process_group();  // bash and then merrowfen, one process

    // The first round: what a run loads once (libcurl, OpenSSL, the CA file) is loaded.
    ASSERT_TRUE(wait_for_file(server.message_file(REPOSITORIES + 1), 120s)) << run.err();
    const std::string held = " ist fällig und wartet auf Netzstrom";
    const auto hold_all = [&](int times) {
        set_mains(false);
        const double when = wall_seconds();
        for (int i = 1; i <= REPOSITORIES; ++i)
            EXPECT_TRUE(run.wait_for_err("Job Backup " + repository_name(i) + held, 120s, times))
                << repository_name(i) << "\n"
                << run.err();
        return when;
    };
    const double first_hold = hold_all(1);
    const Rest before = at_rest(pid, REST_SPAN);
    const std::size_t out_at_mains = run.out().size();
    const std::size_t err_at_mains = run.err().size();
    const double mains = wall_seconds();
    set_mains(true);

    Figures peak;
    const auto give_up =
        std::chrono::steady_clock::now() +
        std::chrono::seconds(static_cast<int>(3 * INTERVAL_SECONDS * target / REPOSITORIES + 120));
    while (backups_begun(record) < target) {
        ASSERT_TRUE(run.running()) << run.err();
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << backups_begun(record) << " runs\n"
                                                             << run.err();
        const Figures f = look_at(pid);
        peak.threads = std::max(peak.threads, f.threads);
        peak.descriptors = std::max(peak.descriptors, f.descriptors);
        peak.rss_kb = std::max(peak.rss_kb, f.rss_kb);
        std::this_thread::sleep_for(100ms);
    }
    const std::size_t err_at_battery = run.err().size();
    const double last_hold = hold_all(2);
    const Rest after = at_rest(pid, REST_SPAN);
    stop_at_rest(run, pid, after);
    const double stopped = wall_seconds();
    const auto exit_status = run.wait_exit(120s);
    const double ended = wall_seconds();
    const std::string out = run.out();
    const std::string err = run.err();

    // The program ended as a service's stop ends it, and LeakSanitizer, which runs as it
    // ends, found nothing.
    EXPECT_EQ(exit_status, 0) << err.substr(err.size() > 20000 ? err.size() - 20000 : 0);
    EXPECT_THAT(err, Not(HasSubstr("LeakSanitizer")));
    EXPECT_THAT(err, Not(HasSubstr("AddressSanitizer")));
    EXPECT_THAT(err, Not(HasSubstr("runtime error:")));
    EXPECT_THAT(err, HasSubstr("INFO:app:Signal 15 empfangen, Programm wird beendet.\n"));
    // Nothing went wrong in all those runs: the one ERROR is the start's update check,
    // which has no update server here.
    std::vector<std::string> errors;
    for (const auto& line : lines(err))
        if (line.rfind("ERROR:", 0) == 0 && line != "ERROR:app:Update fehlgeschlagen")
            errors.push_back(line);
    EXPECT_THAT(errors, ::testing::IsEmpty());

    EXPECT_EQ(after.threads, before.threads);
    EXPECT_EQ(after.descriptors, before.descriptors);

    const auto reports = reports_taken(server);
    const auto status = status_samples(status_file);
    std::map<std::string, std::map<int, NotedRun>> noted;
    double start = stopped;  // the first run's unlock: the jobs' times are on its grid
    for (const auto& name : all_names()) {
        noted[name] = noted_runs(record / name);
        if (!noted[name].empty()) start = std::min(start, noted[name].begin()->second.unlocked);
    }
    int runs_in_all = 0;
    int skipped_in_all = 0;
    for (const auto& name : all_names()) {
        SCOPED_TRACE(name);
        const std::string job_line = "Job: " + name + "\n";
        const std::string skip_line = "Job Backup " + name + " läuft noch";
        const int runs = count(out, job_line);
        // The twenty's times skipped on mains; the pacer runs on battery too.
        const int skipped = count(name == PACER ? err : err.substr(0, err_at_battery), skip_line);
        runs_in_all += runs;
        skipped_in_all += skipped;
        // It ran at each time its interval gave it, counted from the program's own "Job:"
        // lines; a time at which its last run still went on is skipped, and says so. The
        // first run's start and the charger's times are known to a few milliseconds, hence
        // one run either way.
        if (name == PACER) {
            EXPECT_NEAR(runs + skipped, grid_points(start, PACER_SECONDS, start, stopped) + 1, 1);
        } else {
            // Until the first hold, and from the first run on mains to the last hold.
            const int runs_before = count(out.substr(0, out_at_mains), job_line);
            const int skipped_before = count(err.substr(0, err_at_mains), skip_line);
            EXPECT_NEAR(runs_before + skipped_before,
                        grid_points(start, INTERVAL_SECONDS, start, first_hold) + 1, 1);
            double back = last_hold;
            for (const auto& [n, noted_run] : noted[name])
                if (noted_run.unlocked > mains) {
                    back = noted_run.unlocked;
                    break;
                }
            EXPECT_NEAR(runs - runs_before + skipped - skipped_before,
                        grid_points(start, INTERVAL_SECONDS, back, last_hold) + 1, 1);
        }

        // Every run that was not cut short by the stop brought its report, in order.
        const int cut_short = count(err, "Job Backup " + name + " durch das Beenden");
        const auto it = reports.find(name);
        ASSERT_NE(it, reports.end());
        const auto& mine = it->second;
        EXPECT_EQ(static_cast<int>(mine.size()), runs - cut_short);
        for (std::size_t k = 0; k < mine.size(); ++k) {
            EXPECT_EQ(mine[k].run, static_cast<int>(k) + 1);
            EXPECT_EQ(mine[k].status, planned_status(mine[k].run)) << "run " << mine[k].run;
        }

        // The status file shows the last of them.
        ASSERT_FALSE(mine.empty());
        const int last = mine.back().run;
        ASSERT_TRUE(status.contains(name));
        const auto& s = status.at(name);
        const auto metric = [&s](const std::string& m) {
            const auto found = s.find(m);
            return found == s.end() ? NAN : found->second;
        };
        EXPECT_EQ(metric("merrowfen_last_run_files_added"), last);
        EXPECT_EQ(metric("merrowfen_last_run_bytes_added"), last * 1000 + 7);
        EXPECT_EQ(metric("merrowfen_last_run_exit_status"), mine.back().status);
        EXPECT_EQ(metric("merrowfen_last_run_success"), mine.back().status == 0 ? 1 : 0);
        // Its times hold the fake's own times of that run, from before its unlock to after
        // restic's end (the file keeps milliseconds), and come after the run before it.
        ASSERT_TRUE(noted[name].contains(last));
        const NotedRun& that = noted[name].at(last);
        const double run_end = metric("merrowfen_last_run_timestamp_seconds");
        const double run_start = run_end - metric("merrowfen_last_run_duration_seconds");
        EXPECT_LE(run_start, that.unlocked + 0.002);
        EXPECT_GE(run_end, that.ended - 0.002);
        EXPECT_LE(run_end, ended);
        if (noted[name].contains(last - 1)) {
            EXPECT_GE(run_start, noted[name].at(last - 1).ended - 0.002);
        }
        // The last success is this run, or the one before it (every fifth fails).
        const double success = metric("merrowfen_last_success_timestamp_seconds");
        if (mine.back().status == 0) {
            EXPECT_EQ(success, run_end);
        } else if (noted[name].contains(last - 1)) {
            EXPECT_GE(success, noted[name].at(last - 1).ended - 0.002);
            EXPECT_LE(success, that.unlocked + 0.002);
        }
    }

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::ostringstream figures;
    figures << "soak: " << runs_in_all << " runs of " << REPOSITORIES << " repositories every "
            << INTERVAL_SECONDS << " s and one every " << PACER_SECONDS << " s in " << seconds
            << " s (" << skipped_in_all
            << " times skipped while the run before still went on); at rest before -> after: "
               "threads "
            << before.threads << " -> " << after.threads << ", descriptors " << before.descriptors
            << " -> " << after.descriptors << ", RSS " << before.rss_kb << " kB -> " << after.rss_kb
            << " kB; peak threads " << peak.threads << ", descriptors " << peak.descriptors
            << ", RSS " << peak.rss_kb << " kB; LeakSanitizer "
            << (LEAKS_CHECKED ? "on" : "not in this build");
    std::cout << figures.str() << std::endl;
    RecordProperty("figures", figures.str());
    EXPECT_GE(runs_in_all, target);
}

}  // namespace
}  // namespace merrowfen::test
