// Self-update of the Windows program end to end, under wine: the packaged merrowfen.exe
// as 4.0, installed as %ProgramFiles%\Merrowfen\main.exe, finds release 4.1 on a TUF
// repository served over HTTPS by nginx, downloads it, hands over to its batch file and
// ends; the batch file waits for it to end, moves the release over the installation with
// robocopy and starts 4.1. A tampered archive is refused and the program goes on.
//
// - The wine prefix is the test's own: the installation, the update cache and the
//   stand-in below must not reach the other tests' prefix. "wineserver -k" ends every
//   process of it when the test ends; the batch file and 4.1 run in a console of their
//   own, which wine starts in a session of its own, outside the test's process groups.
// - wine 8's robocopy.exe is a stub that copies nothing and exits 16, so the prefix gets
//   the project's stand-in (helpers/robocopy_standin_win32.cpp) as system32\robocopy.exe,
//   loaded instead of wine's builtin by WINEDLLOVERRIDES "robocopy.exe=n".
// - Neither the batch file's output nor 4.1's reaches the test (new consoles). 4.1 is seen
//   by what it sends: the report mail of its first backup names the version that runs,
//   and only a program past its start-up update check backs up (4.0 hands over inside
//   that check). Its log file (..\backup.log from the working directory, which 4.0, the
//   batch file and 4.1 share) shows what it did not do: hand over again or find the
//   release applied before, as a restarted 4.0 would.
// - The hosts are localhost, not 127.0.0.1: Schannel matches DNS names only. wine's cmd
//   reads the batch file in code page 437 whatever chcp says, so every path here is ASCII.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "helpers/temp_dir.hpp"
#include "integration/restic_repo.hpp"
#include "integration/run_program.hpp"
#include "integration/test_servers.hpp"
#include "integration/update_repository.hpp"

namespace merrowfen::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Json = nlohmann::json;

const fs::path WINDOWS_BUILD = MERROWFEN_WINDOWS_BUILD_DIR;

// The packaged Windows program as 4.0 and as 4.1, built into build/mingw-package (4.1 in
// build/mingw-package-4.1), which every test process and the packages' test share; a file
// lock keeps two builds from running at once. Each test process takes copies of its own
// while it holds the lock: a later build after a change links the programs again, with a
// new time stamp in their headers.
const fs::path& packaged_windows_builds(const std::string& mingw_prefix) {
    static const TempDir copies;
    static const fs::path out = [&] {
        const fs::path build = PROJECT_DIR "/build/mingw-package";
        build_versions_locked(
            build,
            {"-DCMAKE_TOOLCHAIN_FILE=" PROJECT_DIR "/cmake/mingw-w64-x86_64.cmake",
             "-DMERROWFEN_MINGW_PREFIX=" + mingw_prefix, "-DCMAKE_BUILD_TYPE=Release",
             "-DMERROWFEN_PACKAGED=ON", "-DMERROWFEN_TESTS=OFF"},
            "merrowfen", {"4.0", "4.1"}, [](const std::string& version, const fs::path& folder) {
                fs::copy_file(folder / "merrowfen/merrowfen.exe",
                              copies / ("main-" + version + ".exe"));
                fs::copy_file(folder / "merrowfen/merrowfen-logon.exe",
                              copies / ("logon-" + version + ".exe"));
            });
        return copies.path();
    }();
    return out;
}

// A Unix path as the Windows program sees it through wine's Z: drive.
std::string windows_path(const fs::path& path) {
    std::string text = "Z:" + path.string();
    for (char& c : text)
        if (c == '/') c = '\\';
    return text;
}

// Compared whole, but reported without the bytes of two programs.
bool same_bytes(const fs::path& a, const fs::path& b) {
    return read_file(a) == read_file(b);
}

bool wait_for_text(const fs::path& file, const std::string& needle, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (read_file(file).find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

std::vector<std::string> batch_files(const fs::path& temp) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(temp, ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("merrowfen_install_")) names.push_back(name);
    }
    return names;
}

// The processes whose environment names `prefix` as their WINEPREFIX.
std::vector<std::string> processes_of(const fs::path& prefix) {
    const std::string entry = "WINEPREFIX=" + prefix.string();
    std::vector<std::string> found;
    std::error_code ignored;
    for (const auto& proc : fs::directory_iterator("/proc", ignored)) {
        const std::string environ = read_file(proc.path() / "environ");
        std::size_t start = 0;
        for (auto end = environ.find('\0'); end != std::string::npos;
             start = end + 1, end = environ.find('\0', start)) {
            if (environ.compare(start, end - start, entry) == 0) {
                found.push_back(proc.path().filename().string() + " " +
                                read_file(proc.path() / "comm"));
                break;
            }
        }
    }
    return found;
}

Json record(const std::string& name) {
    return {{"REPO_NAME", name},
            {"REPO_BACKEND", "LOCAL"},
            {"REPO_URL", "C:\\srv\\" + name},
            {"RESTIC_PASSWORD", "pw-" + name},
            {"RESTIC_PACK_SIZE", "16"},
            {"FILES_TO_BACKUP", "C:\\data"},
            {"EXCLUDE_FILES", ""},
            {"BACKUP_INTERVAL", 60}};
}

struct WindowsSelfUpdate : ::testing::Test {
    TempDir dir;
    fs::path prefix = dir / "wine";
    fs::path program_files = prefix / "drive_c/Program Files";
    fs::path install = program_files / "Merrowfen";
    fs::path targets = prefix / "drive_c/ProgramData/Merrowfen/update_cache/targets";
    fs::path backup_log = program_files / "backup.log";
    fs::path builds;
    fs::path temp;
    std::map<std::string, std::string> env = {
        {"WINEPREFIX", prefix.string()},
        {"WINEDEBUG", "-all"},
        {"WINEDLLOVERRIDES", "mscoree,mshtml=;robocopy.exe=n"}};
    std::unique_ptr<UpdateRepository> repository;
    std::unique_ptr<HttpsServer> server;
    std::unique_ptr<SmtpServer> mail;
    bool prefix_started = false;

    void SetUp() override {
        const char* mingw_prefix = std::getenv("MERROWFEN_MINGW_PREFIX");
        if (!mingw_prefix || !*mingw_prefix)
            GTEST_SKIP() << "MERROWFEN_MINGW_PREFIX unset: it names the Windows dependencies "
                            "that scripts/build_mingw_deps.sh prints";
        for (const char* helper : {"robocopy_standin.exe", "merrowfen_windows_64.exe"})
            if (!fs::exists(WINDOWS_BUILD / "merrowfen/tests" / helper))
                GTEST_SKIP() << "no " << helper << ": bash scripts/test_windows.sh builds it";
        builds = packaged_windows_builds(mingw_prefix);
        start_prefix();
        if (HasFatalFailure()) return;

        repository = std::make_unique<UpdateRepository>(dir.path());
        // The installed 4.0: main.exe, the repository's trusted root beside it, and the
        // project's stand-in for the backup tool.
        fs::create_directories(install);
        fs::copy_file(builds / "main-4.0.exe", install / "main.exe");
        fs::copy_file(builds / "logon-4.0.exe", install / "merrowfen-logon.exe");
        fs::copy_file(dir / "repo/metadata/1.root.json", install / "root.json");
        fs::copy_file(WINDOWS_BUILD / "merrowfen/tests/merrowfen_windows_64.exe",
                      install / "merrowfen_windows_64.exe");
        // The release 4.1: the files of an installation.
        fs::create_directories(dir / "release");
        fs::copy_file(builds / "main-4.1.exe", dir / "release/main.exe");
        fs::copy_file(builds / "logon-4.1.exe", dir / "release/merrowfen-logon.exe");
        fs::copy_file(dir / "repo/metadata/1.root.json", dir / "release/root.json");
        repository->publish("4.1", dir / "release",
                            {"Schnellere Sicherung", "Fehler beim Mailversand behoben"});
        server = std::make_unique<HttpsServer>(dir / "repo");
        mail = std::make_unique<SmtpServer>();
        // One file for both servers' authorities: the program takes one extra CA bundle.
        write_file(dir / "ca.pem", read_file(server->ca_file()) + read_file(mail->ca_file()));

        // The working directory is the installation, so the configuration lies beside it.
        write_file(program_files / "config.json",
                   Json{{"LOG_LEVEL", "DEBUG"}, {"REPOSITORIES", {record("Fenster")}}}.dump());
    }

    void TearDown() override {
        if (!prefix_started) return;
        // Whatever still runs in the prefix, 4.1 and the batch file's cmd among them.
        run_quietly("wineserver -k; wineserver -w");
        std::vector<std::string> left = processes_of(prefix);
        for (int i = 0; i < 100 && !left.empty(); ++i) {
            std::this_thread::sleep_for(100ms);
            left = processes_of(prefix);
        }
        EXPECT_THAT(left, IsEmpty());
    }

    // Runs a shell command line with the prefix's variables and no standard streams, so
    // that the wine processes it leaves running hold none of the test's files.
    std::optional<int> run_quietly(const std::string& command) {
        ProgramRun run({"bash", "-c", "exec </dev/null >/dev/null 2>&1; " + command}, dir.path(),
                       env);
        run.leave_group_running();
        return run.wait_exit(120s);
    }

    void start_prefix() {
        prefix_started = true;
        fs::create_directories(prefix);  // wineserver does not create it
        ASSERT_EQ(run_quietly("wineserver -p && wine wineboot -i"), 0);
        // wine's system processes and the user's directories exist once wineboot is done.
        for (const auto& user : fs::directory_iterator(prefix / "drive_c/users"))
            if (user.path().filename() != "Public") temp = user.path() / "Temp";
        ASSERT_FALSE(temp.empty());
        fs::copy_file(WINDOWS_BUILD / "merrowfen/tests/robocopy_standin.exe",
                      prefix / "drive_c/windows/system32/robocopy.exe",
                      fs::copy_options::overwrite_existing);
    }

    void repo_tool(std::vector<std::string> args) { repository->tool(std::move(args)); }

    std::map<std::string, std::string> installation_settings() const {
        return {{"MERROWFEN_UPDATE_HOST", "localhost:" + std::to_string(server->port)},
                {"MERROWFEN_CA_FILE", windows_path(dir / "ca.pem")},
                {"MERROWFEN_SMTP_SERVER", "localhost:" + std::to_string(mail->port)},
                {"MERROWFEN_SMTP_SENDER", "backup@merrowfen.test"},
                {"MERROWFEN_SMTP_DESTINATION", "admin@merrowfen.test"},
                {"MERROWFEN_SMTP_USERNAME", mail->user},
                {"MERROWFEN_SMTP_PASSWORD", mail->password}};
    }

    std::unique_ptr<ProgramRun> start_installed() {
        auto all = env;
        const auto settings = installation_settings();
        all.insert(settings.begin(), settings.end());
        auto run = std::make_unique<ProgramRun>(
            std::vector<std::string>{"wine", "C:\\Program Files\\Merrowfen\\main.exe"}, install,
            all, std::vector<std::string>{"DISPLAY", "WAYLAND_DISPLAY"});
        // The batch file and 4.1 outlive it; the prefix's end stops them.
        run->leave_group_running();
        return run;
    }
};

TEST_F(WindowsSelfUpdate, InstallsTheNewReleaseAndStartsIt) {
    auto run = start_installed();
    ASSERT_TRUE(run->wait_for_err("DEBUG:app:starting script in new console: ", 180s))
        << run->out() << run->err();
    EXPECT_EQ(run->wait_exit(60s), 0) << run->err();

    // 4.1's report of its first backup: the batch file waited, copied and started it.
    ASSERT_TRUE(wait_for_file(mail->message_file(1), 180s))
        << read_file(backup_log) << read_file(install / "install.log");
    const Json report = Json::parse(read_file(mail->message_file(1)));
    EXPECT_EQ(report["subject"], "Backupreport Fenster");
    EXPECT_THAT(report["body"].get<std::string>(), HasSubstr("    Software Version: 4.1\n"));

    EXPECT_TRUE(same_bytes(install / "main.exe", builds / "main-4.1.exe"));
    EXPECT_FALSE(fs::exists(install / "main.exe.old"));
    // robocopy's /move took the release out of the cache, and its log names each file.
    EXPECT_FALSE(fs::exists(targets / "Merrowfen-4.1"));
    const std::string install_log = read_file(install / "install.log");
    EXPECT_THAT(install_log, HasSubstr(" main.exe\r\n"));
    EXPECT_THAT(install_log, HasSubstr(" root.json\r\n"));
    EXPECT_THAT(install_log, Not(HasSubstr("ERROR")));
    // The batch file deletes itself on its last line, after starting 4.1.
    for (int i = 0; i < 100 && !batch_files(temp).empty(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_THAT(batch_files(temp), IsEmpty());

    std::string out = run->out();
    std::erase(out, '\r');
    EXPECT_THAT(out, HasSubstr("changes in this update:\n\t- Schnellere Sicherung\n\t- Fehler beim "
                               "Mailversand behoben\n"));
    EXPECT_THAT(out, HasSubstr("100.0%\n"));
    std::string err = run->err();
    std::erase(err, '\r');
    EXPECT_THAT(err, HasSubstr("INFO:app:logging install script output to C:\\Program "
                               "Files\\Merrowfen\\install.log\n"));
    EXPECT_THAT(err, HasSubstr("robocopy \"C:\\ProgramData\\Merrowfen\\update_cache\\targets\\"
                               "Merrowfen-4.1\" \"C:\\Program Files\\Merrowfen\" /e /move /v /r:3 "
                               "/w:1 /log+:\"C:\\Program Files\\Merrowfen\\install.log\" /tee\n"));
    EXPECT_THAT(err,
                HasSubstr("DEBUG:app:temporary batch script created: C:\\users\\" +
                          temp.parent_path().filename().string() + "\\Temp\\merrowfen_install_"));
    EXPECT_THAT(err, Not(HasSubstr("Update fehlgeschlagen")));

    // Both programs' records: 4.0 copied the trusted root and handed over once; 4.1 found
    // the copy and no newer release, and is not a restarted 4.0, which would have found
    // its release applied before.
    ASSERT_TRUE(wait_for_text(backup_log, "INFO:root:Backupprozess beendet", 60s));
    const std::string log = read_file(backup_log);
    EXPECT_EQ(count(log, "INFO:app:Trusted root metadata copied to cache."), 1) << log;
    EXPECT_EQ(count(log, "DEBUG:app:starting script in new console: "), 1) << log;
    EXPECT_EQ(count(log, "zum Scheduler hinzu."), 1) << log;
    EXPECT_THAT(log, Not(HasSubstr("was installed before")));
    EXPECT_THAT(log, Not(HasSubstr("Update fehlgeschlagen")));
}

// Every entry below `top` but the update's log, a file with its size and a hash of its
// bytes (a difference is reported without the bytes of two programs).
std::map<std::string, std::string> files_below(const fs::path& top) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        const std::string name = fs::relative(entry.path(), top).generic_string();
        if (entry.is_directory()) files[name + "/"] = "";
        if (!entry.is_regular_file() || name == "install.log") continue;
        const std::string bytes = read_file(entry.path());
        files[name] = std::to_string(bytes.size()) + " bytes, hash " +
                      std::to_string(std::hash<std::string>{}(bytes));
    }
    return files;
}

TEST_F(WindowsSelfUpdate, ACopyThatFailsPutsTheOldFilesBackAndStartsTheOldProgramAgain) {
    // A folder where the release brings a file: robocopy cannot replace it, as it cannot
    // replace a file held open or write one on a full disk. The rest of the copy goes in.
    fs::remove(install / "merrowfen-logon.exe");
    fs::create_directories(install / "merrowfen-logon.exe");
    write_file(install / "merrowfen-logon.exe/kept.txt", "kept\n");
    const auto before = files_below(install);

    auto run = start_installed();
    ASSERT_TRUE(run->wait_for_err("DEBUG:app:starting script in new console: ", 180s))
        << run->out() << run->err();
    EXPECT_EQ(run->wait_exit(60s), 0) << run->err();

    // The batch put 4.0's files back and started it, not 4.1: its report of the backup.
    ASSERT_TRUE(wait_for_file(mail->message_file(1), 180s))
        << read_file(backup_log) << read_file(install / "install.log");
    EXPECT_THAT(Json::parse(read_file(mail->message_file(1)))["body"].get<std::string>(),
                HasSubstr("    Software Version: 4.0\n"));
    EXPECT_EQ(files_below(install), before);
    const std::string install_log = read_file(install / "install.log");
    EXPECT_THAT(install_log, HasSubstr("Release 4.1 could not be copied into the installation: "
                                       "the files of 4.0 are put back."));
    EXPECT_THAT(install_log, HasSubstr("Rolled back to 4.0, which is started again."));
    EXPECT_THAT(install_log, Not(HasSubstr("has started")));
    // 4.0 says once that it does not install that release again.
    ASSERT_TRUE(wait_for_text(backup_log, "INFO:root:Backupprozess beendet", 60s));
    const std::string log = read_file(backup_log);
    EXPECT_EQ(count(log,
                    "ERROR:app:Release 4.1 was installed before, but this program still "
                    "reports version 4.0"),
              1)
        << log;
    EXPECT_EQ(count(log, "DEBUG:app:starting script in new console: "), 1) << log;
    for (int i = 0; i < 100 && !batch_files(temp).empty(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_THAT(batch_files(temp), IsEmpty());
}

TEST_F(WindowsSelfUpdate, ATamperedArchiveIsRefusedAndTheProgramGoesOn) {
    for (const auto& entry : fs::recursive_directory_iterator(dir / "repo/targets")) {
        if (!entry.is_regular_file()) continue;
        std::string bytes = read_file(entry.path());
        bytes[bytes.size() / 2] ^= 0x20;  // changed after signing
        write_file(entry.path(), bytes);
    }
    auto run = start_installed();
    ASSERT_TRUE(run->wait_for_err("INFO:root:Backupprozess beendet", 180s)) << run->err();
    ASSERT_TRUE(wait_for_file(mail->message_file(1), 120s)) << run->err();
    EXPECT_TRUE(run->running());
    run->send(SIGINT);  // wine hands it on as the console's Ctrl-C
    EXPECT_EQ(run->wait_exit(90s), 0) << run->err();

    const std::string err = run->err();
    EXPECT_THAT(err, HasSubstr("ERROR:app:Update fehlgeschlagen\n"));
    EXPECT_THAT(err, HasSubstr("does not match its sha256"));
    EXPECT_THAT(err, Not(HasSubstr("writing windows batch script")));
    EXPECT_THAT(Json::parse(read_file(mail->message_file(1)))["body"].get<std::string>(),
                HasSubstr("    Software Version: 4.0\n"));
    EXPECT_TRUE(same_bytes(install / "main.exe", builds / "main-4.0.exe"));
    EXPECT_FALSE(fs::exists(install / "install.log"));
    EXPECT_FALSE(fs::exists(targets / "Merrowfen-4.1.tar.gz"));
    EXPECT_FALSE(fs::exists(targets / "Merrowfen-4.1"));
    EXPECT_THAT(batch_files(temp), IsEmpty());
}

// The service form under wine's service manager, and the log-on form as its Run entry
// starts it. The settings reach both through the installation's settings file, since
// neither is started with the test's environment. wine's sc creates, starts and stops
// services but tells nothing about them (no qc, no query): the program's records in the
// console log and the processes of the prefix tell what ran.
struct WindowsService : WindowsSelfUpdate {
    fs::path console_log = program_files / "merrowfen-console.log";
    // %PROGRAMDATA% of a service under wine is C:\users\Public (C:\ProgramData for a
    // program started from a user's session).
    fs::path data_folder = prefix / "drive_c/users/Public/Merrowfen";
    std::string data_folder_name = "C:\\users\\Public\\Merrowfen";

    void write_settings_file(const std::map<std::string, std::string>& settings) {
        fs::create_directories(data_folder);
        fs::permissions(data_folder, fs::perms::owner_all, fs::perm_options::replace);
        std::string text = "# the installation's settings\r\n";
        for (const auto& [name, value] : settings) text += name + "=" + value + "\r\n";
        write_file(data_folder / "merrowfen.env", text);
    }

    std::string wine_output(const std::string& command) {
        const fs::path out = dir / "wine-output.txt";
        run_quietly(command + " >'" + out.string() + "' 2>&1");
        std::string text = read_file(out);
        std::erase(text, '\r');
        return text;
    }

    void create_service() {
        // A prefix's first boot leaves wine's service manager in a state where a service it
        // starts finds no dispatcher entry of its own; a prefix started again has none of
        // that, as a machine that an installer runs on has booted long before.
        ASSERT_EQ(run_quietly("wineserver -k; wineserver -w; wineserver -p && wine wineboot"), 0);
        ASSERT_EQ(run_quietly("wine sc create Merrowfen binPath= "
                              "'\"C:\\Program Files\\Merrowfen\\main.exe\" --service' start= auto "
                              "displayname= Merrowfen"),
                  0);
    }

    // Right after wineboot, wine's service manager may still be starting its own services
    // and refuses a start meanwhile (ERROR_SERVICE_DATABASE_LOCKED): tried again a while.
    void start_service() {
        std::optional<int> status;
        for (int attempt = 0; attempt < 30; ++attempt) {
            status = run_quietly("wine sc start Merrowfen");
            if (status == 0) return;
            std::this_thread::sleep_for(2s);
        }
        FAIL() << "sc start Merrowfen: " << status.value_or(-1);
    }

    int programs_running() {
        int n = 0;
        for (const auto& process : processes_of(prefix))
            if (process.ends_with(" main.exe\n") || process.ends_with(" main.exe")) ++n;
        return n;
    }

    bool wait_until_no_program(std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (programs_running() > 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(200ms);
        }
        return true;
    }
};

TEST_F(WindowsService, BacksUpWithResticUnderTheServiceManagerAndEndsOnScStop) {
    const char* restic = std::getenv("MERROWFEN_RESTIC_EXE");
    if (!restic || !*restic)
        GTEST_SKIP() << "MERROWFEN_RESTIC_EXE unset: scripts/build_restic_windows.sh builds it";
    fs::copy_file(restic, install / "merrowfen_windows_64.exe",
                  fs::copy_options::overwrite_existing);
    const std::string password = "dienst-geheim-7";
    const fs::path repo = dir / "restic-repo";
    const auto restic_vars = restic_env(password, dir / "restic-cache");
    restic_init(repo.string(), restic_vars);
    write_file(dir / "data/brief.txt", "Hallo Dienst\n");
    Json record = {{"REPO_NAME", "Dienst"},
                   {"REPO_BACKEND", "LOCAL"},
                   {"REPO_URL", windows_path(repo)},
                   {"RESTIC_PASSWORD", password},
                   {"RESTIC_PACK_SIZE", "16"},
                   {"FILES_TO_BACKUP", windows_path(dir / "data")},
                   {"EXCLUDE_FILES", ""},
                   {"BACKUP_INTERVAL", 600}};
    write_file(program_files / "config.json",
               Json{{"LOG_LEVEL", "INFO"}, {"REPOSITORIES", {record}}}.dump());
    // No update host: the service only backs up. A setting the file gives reaches it.
    write_settings_file({{"MERROWFEN_STATUS_FILE", data_folder_name + "\\status.json"}});
    create_service();
    start_service();
    if (HasFatalFailure()) return;

    ASSERT_TRUE(wait_for_text(console_log, "INFO:root:Backupprozess beendet", 180s))
        << read_file(console_log);
    EXPECT_TRUE(wait_for_text(data_folder / "status.json", "Dienst", 60s))
        << read_file(console_log);
    EXPECT_EQ(programs_running(), 1);
    EXPECT_EQ(run_quietly("wine sc stop Merrowfen"), 0);
    ASSERT_TRUE(wait_for_text(console_log, "INFO:main:Dienst Merrowfen beendet (Status 0).", 90s))
        << read_file(console_log);
    EXPECT_TRUE(wait_until_no_program(60s)) << testing::PrintToString(processes_of(prefix));

    std::string log = read_file(console_log);
    std::erase(log, '\r');
    // Started in C:\windows, it found its configuration beside the installation.
    EXPECT_THAT(log, HasSubstr("INFO:app:Füge Repo Dienst zum Scheduler hinzu.\n"));
    EXPECT_EQ(count(log, "Als Windows-Dienst gestartet: Merrowfen läuft ohne Tray-Symbol."), 1);
    EXPECT_THAT(log, HasSubstr("Signal 15 empfangen, Programm wird beendet."));
    EXPECT_THAT(log, HasSubstr("Job: Dienst\n"));
    EXPECT_THAT(log, Not(HasSubstr(password)));
    EXPECT_THAT(log, HasSubstr("Einstellungen der Installation aus " + data_folder_name +
                               "\\merrowfen.env gelesen.\n"));
    EXPECT_THAT(log, Not(HasSubstr("ERROR:scheduler")));
    ASSERT_EQ(restic_snapshots(repo.string(), restic_vars).size(), 1u);
    EXPECT_THAT(restic_ls_latest(repo.string(), restic_vars), HasSubstr("brief.txt"));
    // No lock of an ended restic is left in the repository.
    EXPECT_FALSE(fs::exists(repo / "locks") && !fs::is_empty(repo / "locks"));
}

TEST_F(WindowsService, UpdatesItselfAndRunsTheNewReleaseUnderTheServiceManager) {
    write_settings_file(installation_settings());
    const std::string key =
        "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Merrowfen";
    ASSERT_EQ(run_quietly("wine reg add '" + key + "' /v DisplayVersion /t REG_SZ /d 4.0 /f"), 0);
    create_service();
    start_service();
    if (HasFatalFailure()) return;

    // 4.1's report of its first backup: started again by the service manager.
    ASSERT_TRUE(wait_for_file(mail->message_file(1), 240s))
        << read_file(console_log) << read_file(install / "install.log");
    const Json report = Json::parse(read_file(mail->message_file(1)));
    EXPECT_THAT(report["body"].get<std::string>(), HasSubstr("    Software Version: 4.1\n"));
    EXPECT_TRUE(same_bytes(install / "main.exe", builds / "main-4.1.exe"));
    EXPECT_FALSE(fs::exists(install / "main.exe.old"));
    EXPECT_THAT(wine_output("wine reg query '" + key + "' /v DisplayVersion"), HasSubstr("4.1"));
    EXPECT_EQ(programs_running(), 1) << testing::PrintToString(processes_of(prefix));
    EXPECT_THAT(wine_output("wine net start"), HasSubstr("Merrowfen"));

    std::string log = read_file(console_log);
    std::erase(log, '\r');
    EXPECT_EQ(count(log, "Dienst Merrowfen übergibt an das Update und meldet sich beendet."), 1)
        << log;
    EXPECT_EQ(count(log, "INFO:main:Merrowfen 4.0\n"), 1) << log;
    EXPECT_EQ(count(log, "INFO:main:Merrowfen 4.1\n"), 1) << log;
    EXPECT_THAT(log, Not(HasSubstr("Update fehlgeschlagen")));
    EXPECT_THAT(log, Not(HasSubstr("was installed before")));
    for (int i = 0; i < 100 && !batch_files(temp).empty(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_THAT(batch_files(temp), IsEmpty());

    // And the service it runs under stops it.
    EXPECT_EQ(run_quietly("wine sc stop Merrowfen"), 0);
    EXPECT_TRUE(wait_for_text(console_log, "INFO:main:Dienst Merrowfen beendet (Status 0).", 90s))
        << read_file(console_log);
    EXPECT_TRUE(wait_until_no_program(60s)) << testing::PrintToString(processes_of(prefix));
}

TEST_F(WindowsService, TheLogOnFormRunsHiddenWithItsOutputInTheFileAndOnlyOnce) {
    data_folder = prefix / "drive_c/ProgramData/Merrowfen";
    write_settings_file({{"MERROWFEN_STATUS_FILE", "C:\\ProgramData\\Merrowfen\\status.json"}});
    // As the Run entry starts it: no console, no standard handles, some other directory.
    const std::string logon =
        "wine start /d 'C:\\windows' 'C:\\Program Files\\Merrowfen\\merrowfen-logon.exe'";
    ASSERT_EQ(run_quietly(logon), 0);
    ASSERT_TRUE(wait_for_text(console_log, "INFO:root:Backupprozess beendet", 180s))
        << read_file(console_log);
    EXPECT_EQ(programs_running(), 1);
    // A second start ends at once on the installation's lock; the first goes on.
    ASSERT_EQ(run_quietly(logon), 0);
    ASSERT_TRUE(wait_for_text(console_log, "läuft für diese Installation schon", 120s))
        << read_file(console_log);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(programs_running(), 1) << testing::PrintToString(processes_of(prefix));
    std::string log = read_file(console_log);
    std::erase(log, '\r');
    EXPECT_EQ(count(log, "INFO:main:Merrowfen 4.0\n"), 2) << log;
    EXPECT_THAT(log, HasSubstr("Job: Fenster\n"));
    EXPECT_THAT(log, Not(HasSubstr("Als Windows-Dienst gestartet")));
    EXPECT_THAT(log, HasSubstr("Einstellungen der Installation aus "
                               "C:\\ProgramData\\Merrowfen\\merrowfen.env gelesen.\n"));
}

}  // namespace
}  // namespace merrowfen::test
