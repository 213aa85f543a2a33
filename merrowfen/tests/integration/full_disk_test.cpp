// A disk that fills up under the running program: its log file and its status file lie
// in a small tmpfs of a private mount namespace, filled from outside and then emptied
// twice. (A file system cannot be remounted read-only while the log is open for writing:
// the kernel refuses, so that case is left to the same code path, a failed write.) The backups run
// on and their reports are mailed, each file's failure is said once until it can be written again,
// the status file is never replaced by a part, and once there is room again both are written again
// without a restart.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "integration/backup_fixture.hpp"
#include "integration/test_servers.hpp"
#include "integration/update_repository.hpp"

namespace merrowfen::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

struct FullDiskTest : FakeResticFixture {
    fs::path disk = dir / "disk";  // a tmpfs of 1 MiB inside the program's namespace
    std::unique_ptr<ProgramRun> run;

    FullDiskTest() {
        fs::create_directories(disk);
        // Every run fails without a summary: an ERROR for the log file, a failure mail,
        // and a run for the status file, every 1.2 seconds.
        configure({repo("Platte", {{"BACKUP_INTERVAL", 0.02}})});
        write_file(transcript, "");
        env["FAKE_RESTIC_EXIT"] = "1";
        env["MERROWFEN_STATUS_FILE"] = (disk / "status/merrowfen.prom").string();
        env["MERROWFEN_MAIL_ON_FAILURE"] = "1";
    }

    // `prepare` runs in the program's namespace once the disk is mounted and holds what the
    // program writes there, just before the program starts. With `installation_on_disk`
    // the configuration and the log lie on the disk as well.
    void start_on_disk(const std::string& prepare = "", bool installation_on_disk = true) {
        const std::string d = disk.string();
        const fs::path base = installation_on_disk ? disk : dir.path();
        std::string inside =
            "mount -t tmpfs -o size=1m tmpfs '" + d + "' && mkdir '" + d + "/status' && ";
        if (installation_on_disk)
            inside += "cp -a '" + (dir / "config.json").string() + "' '" + (dir / "work").string() +
                      "' '" + d + "/' && ";
        inside +=
            prepare + "cd '" + (base / "work").string() + "' && exec '" + merrowfen_binary() + "'";
        run = std::make_unique<ProgramRun>(
            std::vector<std::string>{"unshare", "--mount", "--propagation", "private", "bash", "-c",
                                     inside},
            dir.path(), env);
    }
    // Runs `command` in the program's mount namespace (a remount), a few times while the
    // kernel refuses because a file is open for writing there just then.
    void in_namespace(const std::string& command) const {
        const std::vector<std::string> argv{
            "nsenter", "-t", std::to_string(run->process_group()), "-m", "sh", "-c", command};
        for (int attempt = 1;; ++attempt) {
            try {
                run_checked(argv);
                return;
            } catch (const std::exception&) {
                if (attempt == 50) throw;
                std::this_thread::sleep_for(20ms);
            }
        }
    }
    // The disk as the program sees it.
    fs::path seen(const std::string& name) const {
        return fs::path("/proc") / std::to_string(run->process_group()) / "root" /
               disk.relative_path() / name;
    }
    void fill() {
        std::ofstream filler(seen("filler"), std::ios::binary);
        const std::string block(64 * 1024, '\0');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) &&
               filler.flush()) {
        }
    }
    int runs() const { return count(run->out(), "Job: Platte\n"); }
    bool wait_for_runs(int n) const {
        for (int t = 0; t < 1200 && runs() < n; ++t) std::this_thread::sleep_for(50ms);
        return runs() >= n;
    }
};

TEST_F(FullDiskTest, ABackupAndItsMailGoOnEachFileFailsOnceAndIsWrittenAgainWithRoom) {
    SmtpServer server;
    for (const auto& [name, value] : server.settings()) env[name] = value;
    start_on_disk();
    ASSERT_TRUE(wait_for_runs(1)) << run->err();
    ASSERT_TRUE(run->wait_for_err("Backup von Platte ohne Zusammenfassung")) << run->err();

    const std::string log_fails = "ERROR:main:Logdatei ../backup.log kann nicht geschrieben werden";
    const std::string log_back = "INFO:main:Logdatei ../backup.log wird wieder geschrieben.\n";
    const std::string status_fails =
        "ERROR:app:Statusdatei " + env["MERROWFEN_STATUS_FILE"] + " nicht geschrieben\n";
    const std::string status_back =
        "INFO:app:Statusdatei " + env["MERROWFEN_STATUS_FILE"] + " wieder geschrieben.\n";

    // Full for a few runs, then room again; twice.
    for (int round = 1; round <= 2; ++round) {
        const std::string what = "full, round " + std::to_string(round);
        fill();
        const std::string status_before = read_file(seen("status/merrowfen.prom"));
        ASSERT_TRUE(run->wait_for_err(status_fails, 60s, round)) << what << "\n" << run->err();
        ASSERT_TRUE(run->wait_for_err(log_fails, 60s, round)) << what << "\n" << run->err();
        const int mails_before = count(run->err(), "Konnte Mail nicht senden");
        const int runs_before = runs();
        ASSERT_TRUE(wait_for_runs(runs_before + 3)) << what;
        ASSERT_TRUE(wait_for_file(server.message_file(runs_before + 2), 60s)) << what;
        EXPECT_EQ(count(run->err(), log_fails), round) << what << "\n" << run->err();
        EXPECT_EQ(count(run->err(), status_fails), round) << what << "\n" << run->err();
        EXPECT_EQ(count(run->err(), "Konnte Mail nicht senden"), mails_before) << what;
        EXPECT_EQ(read_file(seen("status/merrowfen.prom")), status_before) << what;
        for (const auto& entry : fs::directory_iterator(seen("status")))
            EXPECT_EQ(entry.path().filename(), "merrowfen.prom") << what;

        fs::remove(seen("filler"));
        ASSERT_TRUE(run->wait_for_err(log_back, 60s, round)) << what << "\n" << run->err();
        ASSERT_TRUE(run->wait_for_err(status_back, 60s, round)) << what << "\n" << run->err();
        const int runs_after = runs();
        ASSERT_TRUE(wait_for_runs(runs_after + 1)) << what;
        EXPECT_NE(read_file(seen("status/merrowfen.prom")), status_before) << what;
        // A run's "Job:" line comes before its end: wait for the end's record in the file.
        const auto ended_after_room = [&] {
            const std::string log = read_file(seen("backup.log"));
            const auto back = log.rfind(log_back);
            return back != std::string::npos &&
                   log.find("ERROR:app:Backup von Platte ohne Zusammenfassung", back) !=
                       std::string::npos;
        };
        for (int t = 0; t < 1200 && !ended_after_room(); ++t) std::this_thread::sleep_for(50ms);
        const std::string log = read_file(seen("backup.log"));
        EXPECT_EQ(count(log, log_back), round) << what;
        EXPECT_TRUE(ended_after_room()) << what << "\n" << log;
    }
    run->send(SIGTERM);
    EXPECT_EQ(run->wait_exit(60s), 0);
    // spdlog's own handler, which reported every record it could not write, says nothing.
    EXPECT_THAT(run->err(), Not(HasSubstr("LOG ERROR")));
    EXPECT_THAT(run->err(), Not(HasSubstr("Failed")));
}

// The instance lock beside the configuration: a disk that takes neither the file nor the
// PID in it ends the start at once, with one message that names the file and the reason,
// before anything runs.
TEST_F(FullDiskTest, ALockFileThatCannotBeMadeOrWrittenEndsTheStartWithOneMessage) {
    const std::string d = disk.string();
    const struct {
        const char* what;
        std::string prepare;
        std::string message;
    } CASES[] = {
        {"read-only", "mount -o remount,ro '" + d + "' && ",
         "cannot open the lock file ../merrowfen.lock: Read-only file system"},
        {"full", "{ cat /dev/zero > '" + d + "/filler' 2>/dev/null; true; } && ",
         "cannot write the lock file ../merrowfen.lock: No space left on device"},
    };
    for (const auto& c : CASES) {
        start_on_disk(c.prepare);
        EXPECT_EQ(run->wait_exit(60s), 1) << c.what << "\n" << run->err();
        const std::string err = run->err();
        EXPECT_EQ(count(err, c.message), 1) << c.what << "\n" << err;
        EXPECT_EQ(count(err, "ERROR:"), 1) << c.what << "\n" << err;
        EXPECT_THAT(err, HasSubstr("ERROR:main:Programmstart fehlgeschlagen\n")) << c.what;
        EXPECT_THAT(err, Not(HasSubstr("Füge Repo"))) << c.what;
        EXPECT_EQ(runs(), 0) << c.what;
    }
}

// The update cache and the status file on a disk that turns read-only, and then fills up,
// while the program runs (the log lies elsewhere: a mount with a file open for writing
// cannot be made read-only). The cache's file is reported once, not at every check; what
// the cache holds stays whole; once the disk takes it again the next check writes it.
TEST_F(FullDiskTest, AnUpdateCacheThatCannotBeWrittenIsReportedOnceAndWrittenAgainWithRoom) {
    UpdateRepository repository(dir.path());
    HttpsServer update_server(repository.root());
    SmtpServer mail_server;
    for (const auto& [name, value] : mail_server.settings()) env[name] = value;
    env["MERROWFEN_UPDATE_HOST"] = "127.0.0.1:" + std::to_string(update_server.port);
    // One bundle for both servers' CAs.
    write_file(dir / "cas.pem",
               read_file(mail_server.ca_file()) + read_file(update_server.ca_file()));
    env["MERROWFEN_CA_FILE"] = (dir / "cas.pem").string();
    env["MERROWFEN_UPDATE_INTERVAL_MINUTES"] = "0.02";
    // The development build's cache, below the checkout: the program's namespace mounts
    // the disk over it, so nothing outside the test sees it.
    const fs::path cache = fs::path(PROJECT_DIR) / "bin/Merrowfen/update_cache";
    fs::create_directories(cache);
    const std::string d = disk.string();
    start_on_disk("mkdir -p '" + d + "/cache/metadata' && cp '" +
                      repository.trusted_root().string() + "' '" + d +
                      "/cache/metadata/root.json' && mount --bind '" + d + "/cache' '" +
                      cache.string() + "' && ",
                  false);
    const fs::path cached = seen("cache/metadata/timestamp.json");
    ASSERT_TRUE(wait_for_file(cached, 60s)) << run->err();
    ASSERT_TRUE(wait_for_runs(1)) << run->err();

    const std::string cache_fails = "ERROR:app:Update fehlgeschlagen: die Datei " +
                                    (cache / "metadata/timestamp.json").string() +
                                    " des Update-Caches kann nicht geschrieben werden";
    const std::string cache_again =
        "INFO:app:Update-Cache: " + (cache / "metadata/timestamp.json").string() +
        " wieder geschrieben.\n";
    const std::string cache_still =
        "DEBUG:app:Update-Cache: " + (cache / "metadata/timestamp.json").string() +
        " nicht geschrieben: ";
    const std::string status_fails =
        "ERROR:app:Statusdatei " + env["MERROWFEN_STATUS_FILE"] + " nicht geschrieben\n";
    const std::string status_back =
        "INFO:app:Statusdatei " + env["MERROWFEN_STATUS_FILE"] + " wieder geschrieben.\n";
    const struct {
        const char* what;
        std::string refuse, allow;
        const char* reason;
    } ROUNDS[] = {
        {"read-only", "mount -o remount,ro '" + d + "'", "mount -o remount,rw '" + d + "'",
         "Read-only file system"},
        {"full", "cat /dev/zero > '" + d + "/filler' 2>/dev/null; true", "rm '" + d + "/filler'",
         "No space left on device"},
    };
    int round = 0;
    for (const auto& r : ROUNDS) {
        ++round;
        in_namespace(r.refuse);
        const std::string before = read_file(cached);
        // Something new on the server, which the cache must take.
        repository.tool({"refresh"});
        ASSERT_TRUE(run->wait_for_err(cache_fails, 60s, round)) << r.what << "\n" << run->err();
        ASSERT_TRUE(run->wait_for_err(status_fails, 60s, round)) << r.what << "\n" << run->err();
        // Three checks more that meet the same disk, and backups with their mails.
        const int still = count(run->err(), cache_still);
        const int mails = count(run->err(), "Konnte Mail nicht senden");
        ASSERT_TRUE(run->wait_for_err(cache_still, 60s, still + 3)) << r.what << "\n" << run->err();
        const int runs_before = runs();
        ASSERT_TRUE(wait_for_runs(runs_before + 2)) << r.what;
        ASSERT_TRUE(wait_for_file(mail_server.message_file(runs_before + 1), 60s)) << r.what;
        const std::string err = run->err();
        EXPECT_EQ(count(err, cache_fails), round) << r.what << "\n" << err;
        EXPECT_THAT(err.substr(err.rfind(cache_fails)), HasSubstr(r.reason)) << r.what;
        EXPECT_EQ(count(err, status_fails), round) << r.what << "\n" << err;
        EXPECT_EQ(count(err, "Konnte Mail nicht senden"), mails) << r.what;
        EXPECT_THAT(err, Not(HasSubstr("Job Update-Check Platte fehlgeschlagen"))) << r.what;
        EXPECT_EQ(read_file(cached), before) << r.what;
        for (const auto& entry : fs::directory_iterator(seen("cache/metadata")))
            EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
                << r.what << ": " << entry.path();

        in_namespace(r.allow);
        ASSERT_TRUE(run->wait_for_err(cache_again, 60s, round)) << r.what << "\n" << run->err();
        ASSERT_TRUE(run->wait_for_err(status_back, 60s, round)) << r.what << "\n" << run->err();
        EXPECT_EQ(read_file(cached), read_file(repository.root() / "metadata/timestamp.json"))
            << r.what;
    }
    run->send(SIGTERM);
    EXPECT_EQ(run->wait_exit(60s), 0);
    EXPECT_EQ(count(run->err(), "Update fehlgeschlagen"), 2) << run->err();
}

}  // namespace
}  // namespace merrowfen::test
