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

    void start_on_disk() {
        const std::string d = disk.string();
        const std::string inside = "mount -t tmpfs -o size=1m tmpfs '" + d + "' && cp -a '" +
                                   (dir / "config.json").string() + "' '" +
                                   (dir / "work").string() + "' '" + d + "/' && mkdir '" + d +
                                   "/status' && cd '" + d + "/work' && exec '" +
                                   merrowfen_binary() + "'";
        run = std::make_unique<ProgramRun>(
            std::vector<std::string>{"unshare", "--mount", "--propagation", "private", "bash", "-c",
                                     inside},
            dir.path(), env);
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

}  // namespace
}  // namespace merrowfen::test
