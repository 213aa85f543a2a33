// Self-update end to end: the packaged program, installed in /opt/Merrowfen inside a
// private mount namespace (a temporary directory bound over /opt), finds release 4.1 on
// a TUF repository served over HTTPS by nginx, shows its changes and progress, hands over
// to its script and ends; the script installs 4.1 and starts it. A tampered archive is
// refused and the program goes on with its backups.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/systray/systray.hpp"
#include "helpers/temp_dir.hpp"
#include "integration/restic_repo.hpp"
#include "integration/run_program.hpp"
#include "integration/test_servers.hpp"
#include "integration/update_repository.hpp"

namespace merrowfen::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

bool all_gone(int group) {
    return ::kill(-group, 0) != 0;
}

struct SelfUpdateTest : ::testing::Test {
    TempDir dir;
    fs::path opt = dir / "opt";  // becomes /opt inside the namespace
    fs::path install = opt / "Merrowfen";
    std::unique_ptr<UpdateRepository> repository;
    std::unique_ptr<HttpsServer> server;
    std::string update_host;

    SelfUpdateTest() {
        const fs::path builds = packaged_builds();
        repository = std::make_unique<UpdateRepository>(dir.path());
        // The installed 4.0: main and its tray module, the repository's trusted root beside
        // it, restic as the tool.
        fs::create_directories(install);
        fs::copy_file(builds / "main-4.0", install / "main");
        fs::copy_file(builds / "tray-4.0", install / app::TRAY_MODULE_FILE);
        fs::copy_file(dir / "repo/metadata/1.root.json", install / "root.json");
        fs::copy_file("/usr/bin/restic", install / "merrowfen_linux_64");
        // The release 4.1: the files of an installation.
        fs::create_directories(dir / "release");
        fs::copy_file(builds / "main-4.1", dir / "release/main");
        fs::copy_file(builds / "tray-4.1", dir / "release" / app::TRAY_MODULE_FILE);
        fs::copy_file(dir / "repo/metadata/1.root.json", dir / "release/root.json");
        repository->publish("4.1", dir / "release",
                            {"Schnellere Sicherung", "Fehler beim Mailversand behoben"});
        server = std::make_unique<HttpsServer>(dir / "repo");
        update_host = "127.0.0.1:" + std::to_string(server->port);
        fs::copy_file(server->ca_file(), dir / "ca.pem");

        // One accepted repository: a real LOCAL restic repository below /opt.
        write_file(opt / "data/akte.txt", "Inhalt\n");
        restic_init((opt / "restic-repo").string(), restic_env("e2e-pw", dir / "cache"));
        write_file(
            opt / "config.json",
            R"({"LOG_LEVEL": "INFO", "REPOSITORIES": [{"REPO_NAME": "Opt", "REPO_BACKEND": "LOCAL",
                       "REPO_URL": "/opt/restic-repo", "RESTIC_PASSWORD": "e2e-pw", "RESTIC_PACK_SIZE": "16",
                       "FILES_TO_BACKUP": "/opt/data", "EXCLUDE_FILES": "", "BACKUP_INTERVAL": 60}]})");
        fs::permissions(opt / "config.json", fs::perms::owner_read | fs::perms::owner_write);
    }

    void repo_tool(std::vector<std::string> args) { repository->tool(std::move(args)); }

    static std::optional<int> stop(ProgramRun& run) {
        run.send(SIGTERM);
        return run.wait_exit(60s);
    }

    std::unique_ptr<ProgramRun> start_installed() {
        const std::string inside =
            "mount --bind '" + opt.string() + "' /opt && cd /opt/Merrowfen && exec ./main";
        auto run = std::make_unique<ProgramRun>(
            std::vector<std::string>{"unshare", "--mount", "--propagation", "private", "bash", "-c",
                                     inside},
            dir.path(),
            std::map<std::string, std::string>{{"MERROWFEN_UPDATE_HOST", update_host},
                                               {"MERROWFEN_CA_FILE", (dir / "ca.pem").string()},
                                               {"RESTIC_CACHE_DIR", (dir / "cache").string()}});
        run->leave_group_running();
        return run;
    }
};

TEST_F(SelfUpdateTest, InstallsTheNewReleaseAndStartsIt) {
    auto run = start_installed();
    ASSERT_TRUE(run->wait_for_err(
        "DEBUG:app:Starting update script: /opt/Merrowfen/update_and_restart.sh", 120s))
        << run->out() << run->err();
    EXPECT_EQ(run->wait_exit(60s), 0) << run->err();

    // The script copies (which fails on a program still running), then starts 4.1.
    ASSERT_TRUE(run->wait_for_err("INFO:main:Merrowfen 4.1", 60s)) << run->err();
    // So 4.0 had ended before the copy: no "Text file busy" from cp, and the new file is in.
    EXPECT_THAT(run->err(), Not(HasSubstr("Text file busy")));
    EXPECT_EQ(read_file(install / "main"), read_file(packaged_builds() / "main-4.1"));
    EXPECT_EQ(read_file(install / app::TRAY_MODULE_FILE),
              read_file(packaged_builds() / "tray-4.1"));
    ASSERT_TRUE(run->wait_for_err("INFO:root:Backupprozess beendet", 120s)) << run->err();
    // Its start-up check over, 4.1 said it is up, as the one that handed over to it had.
    EXPECT_EQ(read_file(install / "update_cache/started.txt"), "4.1\n");
    // Stop the new program alone; its script then cleans up and ends too.
    const std::string pids =
        run_checked({"pgrep", "-g", std::to_string(run->process_group()), "-x", "main"});
    ASSERT_FALSE(pids.empty());
    for (const auto& pid : lines(pids)) ::kill(std::stoi(pid), SIGTERM);
    for (int i = 0; i < 300 && !all_gone(run->process_group()); ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(all_gone(run->process_group()));

    const std::string out = run->out();
    EXPECT_THAT(out, HasSubstr("changes in this update:\n\t- Schnellere Sicherung\n\t- Fehler beim "
                               "Mailversand behoben\n"));
    EXPECT_THAT(out, HasSubstr("100.0%\n"));
    const std::string err = run->err();
    // Copied once by 4.0; 4.1's own check finds the copy and nothing newer: it says nothing.
    EXPECT_EQ(count(err, "INFO:app:Trusted root metadata copied to cache.\n"), 1);
    EXPECT_EQ(count(out, "changes in this update:"), 1);
    EXPECT_THAT(err, HasSubstr("DEBUG:app:Kwargs not used: "
                               "{\"log_file_name\":\"install.log\",\"version\":\"4.1\"}\n"));
    EXPECT_THAT(
        err, HasSubstr(
                 "DEBUG:app:Moving content of /opt/Merrowfen/update_cache/targets/Merrowfen-4.1 to "
                 "/opt/Merrowfen.\n"));
    EXPECT_THAT(err, Not(HasSubstr("Update fehlgeschlagen")));
    EXPECT_EQ(read_file(install / "main"), read_file(packaged_builds() / "main-4.1"));
    EXPECT_FALSE(fs::exists(install / "update_and_restart.sh"));
    EXPECT_FALSE(fs::exists(install / "update_cache/targets/Merrowfen-4.1/main"));
}

TEST_F(SelfUpdateTest, TamperedArchiveIsRefusedAndTheBackupsGoOn) {
    for (const auto& entry : fs::recursive_directory_iterator(dir / "repo/targets")) {
        if (!entry.is_regular_file()) continue;
        std::string bytes = read_file(entry.path());
        bytes[bytes.size() / 2] ^= 0x20;  // changed after signing
        write_file(entry.path(), bytes);
    }
    auto run = start_installed();
    ASSERT_TRUE(run->wait_for_err("INFO:root:Backupprozess beendet", 120s)) << run->err();
    EXPECT_TRUE(run->running());
    run->send(SIGTERM);
    EXPECT_EQ(run->wait_exit(60s), 0);
    ::kill(-run->process_group(), SIGKILL);

    const std::string err = run->err();
    EXPECT_THAT(err, HasSubstr("ERROR:app:Update fehlgeschlagen\n"));
    EXPECT_THAT(err, HasSubstr("does not match its sha256"));
    EXPECT_THAT(err, Not(HasSubstr("Starting update script")));
    EXPECT_EQ(read_file(install / "main"), read_file(packaged_builds() / "main-4.0"));
    EXPECT_FALSE(fs::exists(install / "update_cache/targets/Merrowfen-4.1.tar.gz"));
}

// The installation's tool is a link to the system's restic (as the .deb installs it);
// a signed release that holds a file of that name would be copied through the link over
// the system's restic. It is refused before the hand-over, and the backups go on.
TEST_F(SelfUpdateTest, AReleaseThatWouldWriteThroughALinkOutOfTheInstallationIsRefused) {
    fs::copy_file("/usr/bin/restic", dir / "system-restic");
    fs::remove(install / "merrowfen_linux_64");
    fs::create_symlink(dir / "system-restic", install / "merrowfen_linux_64");
    write_file(dir / "release/merrowfen_linux_64", "#!/bin/sh\necho replaced\n");
    repo_tool({"add-release", "--version", "4.2", (dir / "release").string()});
    auto run = start_installed();
    ASSERT_TRUE(run->wait_for_err("INFO:root:Backupprozess beendet", 120s)) << run->err();
    EXPECT_TRUE(run->running());
    EXPECT_EQ(stop(*run), 0);
    ::kill(-run->process_group(), SIGKILL);

    const std::string err = run->err();
    EXPECT_THAT(err, HasSubstr("ERROR:app:Update fehlgeschlagen\n"));
    EXPECT_THAT(err, HasSubstr("release not installed: its entry merrowfen_linux_64 would be "
                               "written through the link /opt/Merrowfen/merrowfen_linux_64"));
    EXPECT_THAT(err, Not(HasSubstr("Starting update script")));
    EXPECT_EQ(read_file(dir / "system-restic"), read_file("/usr/bin/restic"));
    EXPECT_EQ(read_file(install / "main"), read_file(packaged_builds() / "main-4.0"));
}

TEST_F(SelfUpdateTest, UnreachableServerIsNotedAtInfoAndTheBackupsGoOn) {
    server.reset();  // nothing listens there any more
    auto run = start_installed();
    ASSERT_TRUE(run->wait_for_err("INFO:root:Backupprozess beendet", 120s)) << run->err();
    run->send(SIGTERM);
    EXPECT_EQ(run->wait_exit(60s), 0);
    ::kill(-run->process_group(), SIGKILL);
    EXPECT_THAT(run->err(),
                HasSubstr("INFO:app:Update server not reachable, no update check this time: "));
    EXPECT_THAT(run->err(), Not(HasSubstr("Update fehlgeschlagen")));
    EXPECT_THAT(run->err(), Not(HasSubstr("ERROR:scheduler")));
}

// An update server that answers too slowly to finish the start-up check: SIGTERM still
// ends the program at once, and no backup starts after it.
TEST_F(SelfUpdateTest, StopDuringASlowStartUpCheckEndsTheProgram) {
    server.reset();
    SlowServer slow("trickle-200", "timestamp.json", true);
    update_host = "127.0.0.1:" + std::to_string(slow.port);
    fs::copy_file(slow.ca_file(), dir / "ca.pem", fs::copy_options::overwrite_existing);
    auto run = start_installed();
    ASSERT_TRUE(slow.wait_for_request("/merrowfen/metadata/timestamp.json")) << run->err();
    run->send(SIGTERM);
    EXPECT_EQ(run->wait_exit(20s), 0) << run->err();
    ::kill(-run->process_group(), SIGKILL);
    EXPECT_THAT(run->err(), HasSubstr("INFO:app:Signal 15 empfangen, Programm wird beendet.\n"));
    EXPECT_THAT(run->err(), HasSubstr("INFO:app:Update-Check abgebrochen: "));
    EXPECT_THAT(run->err(), Not(HasSubstr("Update fehlgeschlagen")));
    EXPECT_THAT(run->out(), Not(HasSubstr("Job:")));
}

// An error page whose body never ends ends the check with its status, not never.
TEST_F(SelfUpdateTest, AnEndlessErrorPageDoesNotHoldUpTheBackups) {
    server.reset();
    SlowServer slow("trickle-404", "timestamp.json", true);
    update_host = "127.0.0.1:" + std::to_string(slow.port);
    fs::copy_file(slow.ca_file(), dir / "ca.pem", fs::copy_options::overwrite_existing);
    auto run = start_installed();
    ASSERT_TRUE(run->wait_for_err("INFO:root:Backupprozess beendet", 120s)) << run->err();
    EXPECT_EQ(stop(*run), 0);
    EXPECT_THAT(run->err(), HasSubstr("ERROR:app:Update fehlgeschlagen\n"));
    EXPECT_THAT(run->err(), HasSubstr("timestamp.json: not found on the server"));
}

// A release whose program still reports the old version: handed over once, then
// reported once, and the backups go on instead of a hand-over at every check.
TEST_F(SelfUpdateTest, AReleaseThatDoesNotTakeIsNotAppliedAgain) {
    server.reset();
    fs::remove_all(dir / "repo");
    repo_tool({"init"});
    fs::copy_file(dir / "repo/metadata/1.root.json", install / "root.json",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(packaged_builds() / "main-4.0", dir / "release/main",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(dir / "repo/metadata/1.root.json", dir / "release/root.json",
                  fs::copy_options::overwrite_existing);
    repo_tool({"add-release", "--version", "4.1", (dir / "release").string()});
    server = std::make_unique<HttpsServer>(dir / "repo");
    update_host = "127.0.0.1:" + std::to_string(server->port);
    fs::copy_file(server->ca_file(), dir / "ca.pem", fs::copy_options::overwrite_existing);

    auto run = start_installed();
    ASSERT_TRUE(run->wait_for_err("INFO:main:Merrowfen 4.0", 60s, 2)) << run->err();
    ASSERT_TRUE(run->wait_for_err("INFO:root:Backupprozess beendet", 120s)) << run->err();
    ASSERT_TRUE(run->wait_for_err("was installed before", 60s, 2)) << run->err();
    const std::string pids =
        run_checked({"pgrep", "-g", std::to_string(run->process_group()), "-x", "main"});
    for (const auto& pid : lines(pids)) ::kill(std::stoi(pid), SIGTERM);
    for (int i = 0; i < 300 && !all_gone(run->process_group()); ++i)
        std::this_thread::sleep_for(100ms);
    ::kill(-run->process_group(), SIGKILL);

    const std::string err = run->err();
    EXPECT_EQ(count(err, "Starting update script"), 1) << err;
    EXPECT_EQ(count(err,
                    "ERROR:app:Release 4.1 was installed before, but this program still "
                    "reports version 4.0"),
              1)
        << err;
    EXPECT_EQ(count(err, "DEBUG:app:Release 4.1 was installed before"), 1) << err;
    EXPECT_THAT(err, Not(HasSubstr("Update fehlgeschlagen")));
}

// A damaged copy of the trusted root is reported once, with what to do about it.
TEST_F(SelfUpdateTest, ADamagedTrustedRootIsReportedOnceWithTheFix) {
    write_file(install / "update_cache/metadata/root.json", "{\"signed\": tru");
    auto run = start_installed();
    ASSERT_TRUE(run->wait_for_err("INFO:root:Backupprozess beendet", 120s)) << run->err();
    ASSERT_TRUE(run->wait_for_err("DEBUG:app:No update check: the trusted root", 60s))
        << run->err();
    EXPECT_EQ(stop(*run), 0);
    ::kill(-run->process_group(), SIGKILL);
    const std::string err = run->err();
    EXPECT_EQ(count(err, "ERROR:app:No update check: the trusted root cannot be used"), 1) << err;
    EXPECT_THAT(err, HasSubstr("Remove /opt/Merrowfen/update_cache/metadata/root.json; the next "
                               "check copies it again from /opt/Merrowfen/root.json."));
    EXPECT_THAT(err, Not(HasSubstr("Update fehlgeschlagen")));
}

}  // namespace
}  // namespace merrowfen::test
