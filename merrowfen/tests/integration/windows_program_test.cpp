// The Windows program as a whole: merrowfen.exe of the mingw build run under wine, with
// the same layout as on Linux (work/ with config.json beside it, the tool in work/ as
// merrowfen_windows_64.exe), against real peers on this machine: restic.exe built for
// Windows from Debian's sources, the SMTP server with implicit TLS, an X server for the
// tray. The wine prefix is the one scripts/test.sh prepares (WINEPREFIX), or the
// build's own.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "integration/backup_fixture.hpp"
#include "integration/desktop.hpp"
#include "integration/restic_repo.hpp"
#include "integration/test_servers.hpp"

namespace merrowfen::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const fs::path WINDOWS_BUILD = MERROWFEN_WINDOWS_BUILD_DIR;

// A Unix path as the Windows program sees it through wine's Z: drive.
std::string windows_path(const fs::path& path) {
    std::string text = "Z:" + path.string();
    for (char& c : text)
        if (c == '/') c = '\\';
    return text;
}

// Standard output as Linux would show it: the C runtime of Windows ends console and
// file lines with CR LF.
std::string out_of(const ProgramRun& run) {
    std::string text = run.out();
    std::erase(text, '\r');
    return text;
}

std::map<std::string, std::string> wine_env() {
    const char* prefix = std::getenv("WINEPREFIX");
    return {{"WINEPREFIX", prefix && *prefix ? prefix : PROJECT_DIR "/build/wine"},
            {"WINEDEBUG", "-all"},
            {"WINEDLLOVERRIDES", "mscoree,mshtml="}};
}

// A wine prefix of one test's own, with its wineserver, ended with the object. wine's
// desktop stays bound to the X display it first started on, so a test with a display
// of its own needs a prefix of its own.
struct OwnWinePrefix {
    TempDir dir;
    std::map<std::string, std::string> env;

    explicit OwnWinePrefix(std::map<std::string, std::string> base) : env(std::move(base)) {
        env["WINEPREFIX"] = (dir / "wine").string();
        // Detached from our pipes: the server and wine's own processes outlive the call.
        run_checked({"sh", "-c",
                     "wineserver -p </dev/null >/dev/null 2>&1; "
                     "wine wineboot -i </dev/null >/dev/null 2>&1"},
                    env);
    }
    ~OwnWinePrefix() {
        try {
            run_checked({"sh", "-c", "wineserver -k </dev/null >/dev/null 2>&1"}, env);
        } catch (...) {
        }
    }
};

struct WindowsProgram : ProgramFixture {
    std::map<std::string, std::string> env = wine_env();

    void SetUp() override {
        if (!fs::exists(WINDOWS_BUILD / "merrowfen/merrowfen.exe"))
            GTEST_SKIP() << "no Windows build: bash scripts/test_windows.sh makes it";
    }

    void install_windows_tool(const fs::path& exe) {
        fs::copy_file(exe, work / "merrowfen_windows_64.exe");
    }

    std::unique_ptr<ProgramRun> start_windows(std::map<std::string, std::string> extra = {}) {
        auto all = env;
        all.insert(extra.begin(), extra.end());
        // No display unless a test gives one: the tray then only reports that it has none.
        std::vector<std::string> remove = {"DISPLAY", "WAYLAND_DISPLAY"};
        if (all.contains("DISPLAY")) remove.clear();
        return std::make_unique<ProgramRun>(
            std::vector<std::string>{"wine", (WINDOWS_BUILD / "merrowfen/merrowfen.exe").string()},
            work, all, remove);
    }

    // Ctrl-C, as a console user stops it: wine hands SIGINT on as the console event.
    static std::optional<int> interrupt(ProgramRun& run) {
        run.send(SIGINT);
        return run.wait_exit(90s);
    }
};

Json record(const std::string& name, const std::string& repo, const std::string& files,
            const std::string& password) {
    return {{"REPO_NAME", name},           {"REPO_BACKEND", "LOCAL"},  {"REPO_URL", repo},
            {"RESTIC_PASSWORD", password}, {"RESTIC_PACK_SIZE", "16"}, {"FILES_TO_BACKUP", files},
            {"EXCLUDE_FILES", "*.tmp"},    {"BACKUP_INTERVAL", 600}};
}

TEST_F(WindowsProgram, BacksUpWithTheRealResticForWindows) {
    const char* restic = std::getenv("MERROWFEN_RESTIC_EXE");
    if (!restic || !*restic)
        GTEST_SKIP() << "MERROWFEN_RESTIC_EXE unset: scripts/build_restic_windows.sh builds it";
    install_windows_tool(restic);
    const std::string password = "fenster-geheim-3";
    const fs::path repo = dir / "repo";
    const auto restic_vars = restic_env(password, dir / "cache");
    restic_init(repo.string(), restic_vars);
    write_file(dir /
                   "data/docs/Gr\xC3\xBC\xC3\x9F"
                   "e.txt",
               "Hallo\n");
    write_file(dir / "data/docs/scratch.tmp", "skip\n");
    write_file(dir / "data/more/keep.txt", "keep\n");
    write_config(
        Json{{"LOG_LEVEL", "DEBUG"},
             {"REPOSITORIES",
              {record("Fenster", windows_path(repo),
                      windows_path(dir / "data/docs") + "  " + windows_path(dir / "data/more"),
                      password)}}}
            .dump());
    auto run = start_windows();
    ASSERT_TRUE(run->wait_for_err("Konnte Mail nicht senden", 180s)) << run->err();
    EXPECT_EQ(interrupt(*run), 0) << run->err();

    EXPECT_THAT(out_of(*run), HasSubstr("Job: Fenster\n"));
    EXPECT_THAT(out_of(*run), HasSubstr("Typ: summary Daten: {\"message_type\":\"summary\""));
    EXPECT_THAT(run->err(),
                HasSubstr("INFO:root:Backupprozess beendet: {\"message_type\":\"summary\""));
    EXPECT_THAT(out_of(*run) + run->err(), Not(HasSubstr(password)));
    const auto snapshots = restic_snapshots(repo.string(), restic_vars);
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0]["paths"], nlohmann::json::array({windows_path(dir / "data/docs"),
                                                            windows_path(dir / "data/more")}));
    const std::string files = restic_ls_latest(repo.string(), restic_vars);
    EXPECT_THAT(files, HasSubstr("Gr\xC3\xBC\xC3\x9F"
                                 "e.txt"));
    EXPECT_THAT(files, HasSubstr("keep.txt"));
    EXPECT_THAT(files, Not(HasSubstr("scratch.tmp")));
}

TEST_F(WindowsProgram, EachToolSeesItsOwnRecordAndNoInstallationSetting) {
    install_windows_tool(WINDOWS_BUILD / "merrowfen/tests/merrowfen_windows_64.exe");
    write_config(Json{{"LOG_LEVEL", "INFO"},
                      {"REPOSITORIES",
                       {record("Eins", "Z:\\srv\\eins", "C:\\data", "pw-eins"),
                        record("Zwei", "Z:\\srv\\zwei", "C:\\data", "pw-zwei")}}}
                     .dump());
    auto run = start_windows(
        {{"MERROWFEN_SMTP_PASSWORD", "mail-secret"}, {"MERROWFEN_UPDATE_HOST", "localhost:9"}});
    ASSERT_TRUE(run->wait_for_err("Konnte Mail nicht senden", 120s, 2)) << run->err();
    EXPECT_EQ(interrupt(*run), 0) << run->err();
    for (const char* password : {"pw-eins", "pw-zwei"}) {
        EXPECT_THAT(out_of(*run), HasSubstr(std::string("Typ: env Daten: {\"message_type\":\"env\","
                                                        "\"RESTIC_PASSWORD\":\"") +
                                            password +
                                            "\",\"RESTIC_PACK_SIZE\":\"16\","
                                            "\"MERROWFEN_SMTP_PASSWORD\":null,"
                                            "\"MERROWFEN_UPDATE_HOST\":null}"));
    }
    EXPECT_THAT(out_of(*run), Not(HasSubstr("mail-secret")));
}

TEST_F(WindowsProgram, AMissingToolFailsTheRunAndTheProgramGoesOn) {
    write_config(Json{{"LOG_LEVEL", "INFO"},
                      {"REPOSITORIES", {record("Ohne", "Z:\\srv\\ohne", "C:\\data", "pw")}}}
                     .dump());
    auto run = start_windows();
    ASSERT_TRUE(run->wait_for_err("ERROR:scheduler:Job Backup Ohne fehlgeschlagen", 120s))
        << run->err();
    EXPECT_THAT(run->err(), HasSubstr("could not start .\\merrowfen_windows_64"));
    EXPECT_TRUE(run->running());
    EXPECT_EQ(interrupt(*run), 0) << run->err();
}

TEST_F(WindowsProgram, AStopEndsARunningToolAndIsNoFailure) {
    install_windows_tool(WINDOWS_BUILD / "merrowfen/tests/merrowfen_windows_64.exe");
    write_config(Json{{"LOG_LEVEL", "INFO"},
                      {"REPOSITORIES", {record("Lang", "Z:\\srv\\lang", "C:\\data", "pw")}}}
                     .dump());
    auto run = start_windows({{"FAKE_TOOL_SLEEP_MS", "600000"}});
    ASSERT_TRUE(run->wait_for_out("Typ: env", 120s)) << run->err();
    EXPECT_EQ(interrupt(*run), 0) << run->err();
    EXPECT_THAT(out_of(*run), Not(HasSubstr("Typ: summary")));
    EXPECT_THAT(run->err(), HasSubstr("durch das Beenden des Programms abgebrochen"));
    EXPECT_THAT(run->err(), Not(HasSubstr("ERROR:scheduler:Job Backup Lang fehlgeschlagen")));
}

struct WindowsMail : WindowsProgram {
    void SetUp() override {
        WindowsProgram::SetUp();
        if (IsSkipped()) return;
        install_windows_tool(WINDOWS_BUILD / "merrowfen/tests/merrowfen_windows_64.exe");
        write_config(
            Json{{"LOG_LEVEL", "INFO"},
                 {"REPOSITORIES", {record("B\xC3\xBCro", "Z:\\srv\\buero", "C:\\data", "pw")}}}
                .dump());
    }
    // localhost, not 127.0.0.1: Schannel matches the certificate's DNS name only.
    std::map<std::string, std::string> mail_env(const SmtpServer& server, const fs::path& ca) {
        return {{"MERROWFEN_SMTP_SERVER", "localhost:" + std::to_string(server.port)},
                {"MERROWFEN_SMTP_SENDER", "backup@merrowfen.test"},
                {"MERROWFEN_SMTP_DESTINATION", "admin@merrowfen.test"},
                {"MERROWFEN_SMTP_USERNAME", server.user},
                {"MERROWFEN_SMTP_PASSWORD", server.password},
                {"MERROWFEN_CA_FILE", windows_path(ca)}};
    }
};

TEST_F(WindowsMail, TheReportArrivesOverImplicitTls) {
    SmtpServer server;
    auto run = start_windows(mail_env(server, server.ca_file()));
    ASSERT_TRUE(wait_for_file(server.message_file(1), 120s)) << run->err();
    EXPECT_EQ(interrupt(*run), 0) << run->err();
    const Json mail = Json::parse(read_file(server.message_file(1)));
    EXPECT_EQ(mail["subject"], "Backupreport B\xC3\xBCro");
    // UTF-8 on a redirected standard output, as in a console.
    EXPECT_THAT(out_of(*run), HasSubstr("Job: B\xC3\xBCro\n"));
    EXPECT_EQ(mail["rcpt_tos"], Json::array({"admin@merrowfen.test"}));
    EXPECT_THAT(mail["body"].get<std::string>(), HasSubstr("    Snapshot ID: 0f0f0f0f\n"));
    EXPECT_THAT(run->err(), Not(HasSubstr("Konnte Mail nicht senden")));
    EXPECT_THAT(out_of(*run) + run->err(), Not(HasSubstr(server.password)));
}

TEST_F(WindowsMail, AServerOfAnotherAuthorityIsRefused) {
    SmtpServer server;
    TempDir other;
    make_test_ca(other.path());  // a CA that did not sign the server's certificate
    auto run = start_windows(mail_env(server, other.path() / "ca.pem"));
    ASSERT_TRUE(run->wait_for_err("Konnte Mail nicht senden", 120s)) << run->err();
    EXPECT_EQ(interrupt(*run), 0) << run->err();
    EXPECT_FALSE(fs::exists(server.message_file(1)));
    EXPECT_THAT(run->err(), HasSubstr("SSL"));
    EXPECT_THAT(out_of(*run) + run->err(), Not(HasSubstr(server.password)));
}

// The real menu, walked with the arrow keys as a user would: down once is "Anzeigen",
// twice "Verstecken", four times comes round to "Anzeigen" again (so there are exactly
// three entries), three times "Beenden".
TEST_F(WindowsProgram, TheTrayMenusThreeEntriesDoWhatTheySayAndBeendenEndsTheProgram) {
    Desktop desktop;
    auto with_display = env;
    with_display["DISPLAY"] = desktop.display;
    const OwnWinePrefix prefix(with_display);
    env = prefix.env;
    write_config(Json{{"LOG_LEVEL", "INFO"}, {"REPOSITORIES", Json::array()}}.dump());
    auto run = start_windows(desktop.env());
    const auto poke = [&](std::vector<std::string> args) {
        args.insert(args.begin(),
                    {"wine", (WINDOWS_BUILD / "merrowfen/tests/tray_poke.exe").string()});
        ProgramRun poker(args, dir.path(), env);
        return poker.wait_exit(60s);
    };
    const auto select = [&](int downs) { return poke({"select", std::to_string(downs)}); };
    // The icon's window appears once the tray thread runs.
    bool opened = false;
    for (int i = 0; i < 60 && !opened; ++i) {
        opened = select(1) == 0;
        if (!opened) std::this_thread::sleep_for(500ms);
    }
    ASSERT_TRUE(opened) << run->err();
    ASSERT_TRUE(run->wait_for_out("Fenster anzeigen\r\n", 30s)) << run->err();
    ASSERT_EQ(select(2), 0);
    ASSERT_TRUE(run->wait_for_out("Fenster verstecken\r\n", 30s)) << run->err();
    // Explorer restarted: the icon is added again, and its menu still works.
    ASSERT_EQ(poke({"taskbar"}), 0);
    ASSERT_EQ(select(4), 0);
    ASSERT_TRUE(run->wait_for_out("Fenster anzeigen\r\n", 30s, 2)) << run->err();
    EXPECT_TRUE(run->running());
    ASSERT_EQ(select(3), 0);
    EXPECT_EQ(run->wait_exit(60s), 0) << run->err();
    EXPECT_EQ(out_of(*run).find("Anwendung beenden\n"), out_of(*run).size() - 18);
    EXPECT_EQ(count(out_of(*run), "Fenster verstecken"), 1);
    // Whether wine's own tray window is up in time varies from machine to machine (the
    // program then reports it and adds the icon when the taskbar announces itself), so
    // the icon's records are not judged here; the menu and its entries are.
}

// With MERROWFEN_TRAY_STATUS the icon's tip follows the runs; the tray window's title
// mirrors it, which is what can be read from outside under wine (the notification
// area's own tip and image only real Windows shows). No tool is installed, so the run
// fails.
TEST_F(WindowsProgram, WithTrayStatusTheTrayWindowsTitleMirrorsTheTipAfterAFailedRun) {
    Desktop desktop;
    auto with_display = env;
    with_display["DISPLAY"] = desktop.display;
    const OwnWinePrefix prefix(with_display);
    env = prefix.env;
    write_config(Json{{"LOG_LEVEL", "INFO"},
                      {"REPOSITORIES", {record("B\xC3\xBCro", "Z:\\srv\\buero", "C:\\data", "pw")}}}
                     .dump());
    auto extra = desktop.env();
    extra["MERROWFEN_TRAY_STATUS"] = "1";
    auto run = start_windows(extra);
    ASSERT_TRUE(run->wait_for_err("could not start .\\merrowfen_windows_64", 120s)) << run->err();
    const std::string failed =
        "Sicherung: 1 fehlgeschlagen \xE2\x80\x94 B\xC3\xBCro: fehlgeschlagen vor weniger als 1 "
        "Min.";
    std::string title;
    for (int i = 0; i < 120 && title != failed; ++i) {
        ProgramRun poker(
            {"wine", (WINDOWS_BUILD / "merrowfen/tests/tray_poke.exe").string(), "title"},
            dir.path(), env);
        if (poker.wait_exit(60s) == 0) {
            title = poker.out();
            std::erase(title, '\r');
            if (!title.empty() && title.back() == '\n') title.pop_back();
        }
        if (title != failed) std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(title, failed) << run->err();
    EXPECT_EQ(interrupt(*run), 0) << run->err();
}

}  // namespace
}  // namespace merrowfen::test
