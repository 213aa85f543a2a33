// The tray icon on a real X server and D-Bus session bus: as a StatusNotifierItem seen
// by a watcher the test provides (on every start, and when the watcher comes only after
// the program), as an XEmbed icon in a real tray without one, the program on a machine
// with no desktop at all (no GTK in its memory), and a desktop without a usable tray
// module.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "app/systray/systray.hpp"
#include "integration/desktop.hpp"
#include "integration/program_fixture.hpp"
#include "integration/restic_repo.hpp"
#include "integration/test_servers.hpp"

namespace merrowfen::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

struct TrayTest : ProgramFixture {
    TrayTest() { write_config(R"({"LOG_LEVEL": "INFO", "REPOSITORIES": []})"); }

    std::unique_ptr<ProgramRun> probe(const Desktop& desktop, std::vector<std::string> clicks,
                                      bool follow = false) {
        std::vector<std::string> argv = {"/usr/bin/python3", TEST_HELPERS_DIR "/tray_probe.py",
                                         "--ready",          (dir / "probe-ready").string(),
                                         "--report",         (dir / "report.json").string(),
                                         "--registered",     (dir / "registered").string()};
        if (follow) {
            argv.push_back("--follow");
            argv.push_back((dir / "follow.jsonl").string());
        }
        for (const auto& c : clicks) {
            argv.push_back("--click");
            argv.push_back(c);
        }
        auto run = std::make_unique<ProgramRun>(argv, dir.path(), desktop.env());
        if (!wait_for_file(dir / "probe-ready"))
            throw std::runtime_error("tray probe: " + run->err());
        return run;
    }

    // The item's states as the watcher saw them, oldest first.
    std::vector<Json> followed() const {
        std::vector<Json> states;
        if (!std::filesystem::exists(dir / "follow.jsonl")) return states;
        for (const auto& line : lines(read_file(dir / "follow.jsonl")))
            if (!line.empty()) states.push_back(Json::parse(line));
        return states;
    }

    // Waits until the watcher has seen the item with this title; returns that state.
    std::optional<Json> wait_for_title(const std::string& title,
                                       std::chrono::seconds timeout = 120s) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            for (const auto& state : followed())
                if (state["title"] == title) return state;
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    // Waits until the watcher has taken `n` registrations in all.
    bool wait_for_registrations(std::size_t n, std::chrono::seconds timeout = 60s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (std::filesystem::exists(dir / "registered") &&
                lines(read_file(dir / "registered")).size() >= n)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
};

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST_F(TrayTest, StatusNotifierItemWithItsImageAndMenuAndBeendenEndsTheProgram) {
    Desktop desktop;
    auto watcher = probe(desktop, {"Anzeigen", "Verstecken", "Beenden"});
    auto run = start({}, desktop.env());
    ASSERT_TRUE(wait_for_file(dir / "report.json", 60s)) << run->err() << watcher->err();
    EXPECT_EQ(run->wait_exit(60s), 0) << run->err() << watcher->err();

    const Json report = Json::parse(read_file(dir / "report.json"));
    EXPECT_EQ(report["item"]["Id"], "MeinApp");
    EXPECT_EQ(report["item"]["Title"], "Meine Anwendung");
    ASSERT_TRUE(report["icon_file"].is_string()) << report.dump();
    EXPECT_EQ(report["icon"]["size"], Json::parse("[64, 64]"));
    EXPECT_EQ(report["icon"]["mode"], "RGB");
    EXPECT_EQ(report["icon"]["colors"], Json::parse("[[4096, [0, 128, 0]]]"));
    ASSERT_EQ(report["menu"].size(), 3u) << report.dump();
    std::vector<std::string> labels;
    for (const auto& entry : report["menu"]) {
        labels.push_back(entry["properties"]["label"]);
        EXPECT_FALSE(entry["properties"].contains("toggle-type")) << entry.dump();
        EXPECT_FALSE(entry["properties"].contains("toggle-state")) << entry.dump();
        EXPECT_FALSE(entry["properties"].contains("children-display")) << entry.dump();
        EXPECT_EQ(entry["children"], 0);
    }
    EXPECT_THAT(labels, ElementsAre("Anzeigen", "Verstecken", "Beenden"));

    auto out = lines(run->out());
    out.erase(out.begin());  // MODULE_DIR
    EXPECT_THAT(out, ElementsAre("Fenster anzeigen", "Fenster verstecken", "Anwendung beenden"));
    // The image lived in a private directory that is gone with the program.
    EXPECT_FALSE(std::filesystem::exists(report["icon_file"].get<std::string>()));
}

// The indicator asks for the bus and watches the watcher's name at the same time; with
// the watcher already there, a name watch that answered first once left the item
// unregistered, about one start in six on a loaded machine.
TEST_F(TrayTest, WithTheWatcherAlreadyOnTheBusTheItemRegistersOnEveryStart) {
    Desktop desktop;
    auto watcher = probe(desktop, {});
    constexpr std::size_t STARTS = 20;
    for (std::size_t i = 1; i <= STARTS; ++i) {
        auto run = start({}, desktop.env());
        ASSERT_TRUE(wait_for_registrations(i)) << "start " << i << ":\n" << run->err();
        EXPECT_EQ(stop(*run), 0) << "start " << i << ":\n" << run->err();
        EXPECT_THAT(run->err(), Not(HasSubstr("CRITICAL"))) << "start " << i;
    }
}

// The same race made certain: the indicator's own bus reaches it half a second after its
// name watch has found the watcher. The item registers all the same, with no critical.
TEST_F(TrayTest, AnIndicatorWhoseBusComesAfterTheWatcherWasSeenStillRegisters) {
    write_config(R"({"LOG_LEVEL": "DEBUG", "REPOSITORIES": []})");
    Desktop desktop;
    auto watcher = probe(desktop, {"Beenden"});
    auto env = desktop.env();
    env["LD_PRELOAD"] = LATE_INDICATOR_BUS_LIBRARY;
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0";  // the helper is no sanitizer build
    auto run = start({}, env);
    ASSERT_TRUE(wait_for_file(dir / "report.json", 60s)) << run->err() << watcher->err();
    EXPECT_EQ(run->wait_exit(60s), 0) << run->err();
    EXPECT_EQ(Json::parse(read_file(dir / "report.json"))["item"]["Id"], "MeinApp");
    EXPECT_THAT(run->err(), HasSubstr("das Symbol wird neu angelegt"));
    EXPECT_THAT(run->err(), Not(HasSubstr("CRITICAL")));
    EXPECT_EQ(lines(read_file(dir / "registered")).size(), 1u) << run->err();
}

// Started before any tray host: said once, and the item registers when the watcher comes.
TEST_F(TrayTest, WithoutAnyTrayHostItSaysSoOnceAndRegistersWhenAWatcherComes) {
    Desktop desktop;
    auto run = start({}, desktop.env());
    const std::string no_host = "INFO:app:Kein Tray-Host (StatusNotifierWatcher oder XEmbed-Tray)";
    ASSERT_TRUE(run->wait_for_err(no_host)) << run->err();
    auto watcher = probe(desktop, {"Beenden"});
    ASSERT_TRUE(wait_for_file(dir / "report.json", 60s)) << run->err() << watcher->err();
    EXPECT_EQ(run->wait_exit(60s), 0) << run->err();
    EXPECT_EQ(Json::parse(read_file(dir / "report.json"))["item"]["Id"], "MeinApp");
    EXPECT_EQ(count(run->err(), no_host), 1u) << run->err();
    EXPECT_THAT(run->out(), HasSubstr("\nAnwendung beenden\n"));
}

// With MERROWFEN_TRAY_STATUS the item's image and title follow real restic runs: green
// and "alle erfolgreich" after a backup that succeeded, red and the repository named
// after one that failed (a repository restic cannot open). The menu stays as it is.
TEST_F(TrayTest, WithTrayStatusTheIconsColourAndTitleFollowARealRunThatSucceedsAndOneThatFails) {
    install_tool("/usr/bin/restic");
    const std::string password = "restic-geheim-7";
    const auto repo = dir / "repo";
    write_file(dir / "data" / "brief.txt", "Sehr geehrte Damen und Herren\n");
    restic_init(repo.string(), restic_env(password, dir / "cache"));
    const struct {
        const char* name;
        std::filesystem::path repo_url;
        std::string title;
        const char* colours;
    } cases[] = {
        {"Gut", repo, "Sicherung: alle erfolgreich", "[[4096, [0, 128, 0]]]"},
        {"Kaputt", dir / "no-repository",
         "Sicherung: 1 fehlgeschlagen — Kaputt: fehlgeschlagen vor weniger als 1 Min.",
         "[[4096, [200, 0, 0]]]"},
    };
    Desktop desktop;
    auto env = desktop.env();
    env["MERROWFEN_TRAY_STATUS"] = "1";
    env["RESTIC_CACHE_DIR"] = (dir / "cache").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir / "follow.jsonl");
        std::filesystem::remove(dir / "report.json");
        std::filesystem::remove(dir / "probe-ready");
        const Json record = {{"REPO_NAME", c.name},
                             {"REPO_BACKEND", "LOCAL"},
                             {"REPO_URL", c.repo_url.string()},
                             {"RESTIC_PASSWORD", password},
                             {"RESTIC_PACK_SIZE", "16"},
                             {"FILES_TO_BACKUP", (dir / "data").string()},
                             {"EXCLUDE_FILES", ""},
                             {"BACKUP_INTERVAL", 600}};
        write_config(Json{{"LOG_LEVEL", "INFO"}, {"REPOSITORIES", {record}}}.dump());
        auto watcher = probe(desktop, {}, true);
        auto run = start({}, env);
        const auto state = wait_for_title(c.title);
        ASSERT_TRUE(state) << run->err() << watcher->err() << read_file(dir / "follow.jsonl");
        EXPECT_EQ((*state)["colors"], Json::parse(c.colours)) << state->dump();
        ASSERT_TRUE(wait_for_file(dir / "report.json", 60s)) << watcher->err();
        const Json report = Json::parse(read_file(dir / "report.json"));
        ASSERT_EQ(report["menu"].size(), 3u) << report.dump();
        EXPECT_EQ(report["menu"][2]["properties"]["label"], "Beenden");
        EXPECT_EQ(stop(*run), 0) << run->err();
        // Every state the watcher saw (the first may be the plain one of before the
        // first status) was a whole image in one colour.
        for (const auto& seen : followed()) {
            const auto title = seen["title"].get<std::string>();
            EXPECT_TRUE(title == "Meine Anwendung" || title.starts_with("Sicherung: ")) << title;
            EXPECT_EQ(seen["colors"].size(), 1u) << seen.dump();
        }
        watcher->send(SIGTERM);
        watcher->wait_exit(30s);
    }
}

TEST_F(TrayTest, WithoutAWatcherTheIconDocksInAnXEmbedTrayAndItsMenuWorks) {
    Desktop desktop;
    ProgramRun tray({"trayer", "--edge", "top", "--widthtype", "pixel", "--width", "200",
                     "--heighttype", "pixel", "--height", "64"},
                    dir.path(), desktop.env());
    auto run = start({}, desktop.env());
    ASSERT_TRUE(run->wait_for_err("INFO:main:Merrowfen " BUILD_VERSION));
    // The tray host embeds our icon: its window, named by the icon's title, sits in trayer's panel.
    const std::string icon_window = "\"Meine Anwendung\": (\"MeinApp\" \"MeinApp\")";
    std::string tree;
    for (int i = 0; i < 150; ++i) {
        tree = run_checked({"xwininfo", "-root", "-tree"}, desktop.env());
        const auto panel = tree.find("(\"panel\" \"trayer\")");
        if (panel != std::string::npos && tree.find(icon_window, panel) != std::string::npos) break;
        tree.clear();
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(tree.empty()) << run_checked({"xwininfo", "-root", "-tree"}, desktop.env());

    // A real click opens the menu; its last entry is "Beenden".
    const std::string id =
        lines(run_checked({"xdotool", "search", "--name", "Meine Anwendung"}, desktop.env())).at(0);
    run_checked({"xdotool", "mousemove", "--window", id, "10", "10", "click", "1"}, desktop.env());
    std::this_thread::sleep_for(500ms);
    run_checked({"xdotool", "key", "Up", "Return"}, desktop.env());
    EXPECT_EQ(run->wait_exit(30s), 0) << run->err();
    EXPECT_THAT(run->out(), HasSubstr("\nAnwendung beenden\n"));
}

TEST_F(TrayTest, WithoutADesktopTheProgramRunsItsBackupsAndStopsOnSigterm) {
    install_tool(FAKE_RESTIC_BINARY);
    write_config(
        R"({"LOG_LEVEL": "INFO", "REPOSITORIES": [{"REPO_NAME": "Server", "REPO_BACKEND": "LOCAL",
        "REPO_URL": "/srv/r", "RESTIC_PASSWORD": "p", "RESTIC_PACK_SIZE": "16", "FILES_TO_BACKUP": "/etc",
        "EXCLUDE_FILES": "", "BACKUP_INTERVAL": 60}]})");
    auto run = start();
    ASSERT_TRUE(run->wait_for_out("Job: Server"));
    ASSERT_TRUE(run->wait_for_err("ohne Zusammenfassung"));
    EXPECT_THAT(run->err(), HasSubstr("INFO:app:Kein grafischer Desktop"));
    EXPECT_EQ(stop(*run), 0);
}

// A server maps none of the desktop's libraries: neither the program nor, without a
// desktop, the running process. Nor, before the first mail, download or unpacking, does
// it map libcurl, libarchive or the libraries they bring.
TEST_F(TrayTest, WithoutADesktopNoDesktopLibraryIsMapped) {
    const auto linked = run_checked({"ldd", merrowfen_binary()});
    ProgramRun run({merrowfen_binary()}, work, {}, {"DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_TRUE(run.wait_for_err("INFO:app:Kein grafischer Desktop")) << run.err();
    std::ifstream maps_file("/proc/" + std::to_string(run.process_group()) + "/maps");
    const std::string maps((std::istreambuf_iterator<char>(maps_file)), {});
    EXPECT_EQ(stop(run), 0);
    ASSERT_THAT(maps, HasSubstr("libc.so"));  // the right process, read while it ran
    for (const char* library : {"libgtk-3", "libgdk-3", "ayatana", "libglib-2.0", "libX11",
                                merrowfen::app::TRAY_MODULE_FILE}) {
        EXPECT_THAT(linked, Not(HasSubstr(library)));
        EXPECT_THAT(maps, Not(HasSubstr(library)));
    }
    for (const char* library : {"libcurl", "libarchive", "libgnutls", "libxml2", "libkrb5"}) {
        EXPECT_THAT(linked, Not(HasSubstr(library)));
        EXPECT_THAT(maps, Not(HasSubstr(library)));
    }
}

// The program copied without a usable module beside it: on a desktop it says which file
// and why, and runs on without the icon.
TEST_F(TrayTest, ADesktopWithoutAUsableTrayModuleIsLoggedAndTheProgramRunsOn) {
    const struct {
        const char* what;
        std::function<void(const std::filesystem::path&)> make;  // the module file, or not
        const char* why;                                         // in dlerror()'s text
    } CASES[] = {
        {"missing", [](const auto&) {}, "No such file or directory"},
        {"not a library", [](const auto& file) { write_file(file, "kein ELF\n"); },
         "file too short"},
        {"another library",
         [](const auto& file) {
             std::filesystem::copy_file("/lib/x86_64-linux-gnu/libdl.so.2", file);
         },
         "merrowfen_tray_create"},
    };
    Desktop desktop;
    install_tool(FAKE_RESTIC_BINARY);
    write_config(
        R"({"LOG_LEVEL": "INFO", "REPOSITORIES": [{"REPO_NAME": "Server", "REPO_BACKEND": "LOCAL",
        "REPO_URL": "/srv/r", "RESTIC_PASSWORD": "p", "RESTIC_PACK_SIZE": "16", "FILES_TO_BACKUP": "/etc",
        "EXCLUDE_FILES": "", "BACKUP_INTERVAL": 60}]})");
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.what);
        const TempDir copy;
        std::filesystem::copy_file(merrowfen_binary(), copy / "merrowfen");
        std::filesystem::permissions(copy / "merrowfen", std::filesystem::perms::owner_all);
        const auto module = copy / merrowfen::app::TRAY_MODULE_FILE;
        c.make(module);
        ProgramRun run({(copy / "merrowfen").string()}, work, desktop.env());
        ASSERT_TRUE(run.wait_for_out("Job: Server")) << run.err();
        ASSERT_TRUE(run.wait_for_err("ohne Zusammenfassung")) << run.err();
        EXPECT_THAT(run.err(),
                    HasSubstr("ERROR:app:Tray-Modul " + module.string() + " nicht nutzbar: "));
        EXPECT_THAT(run.err(), HasSubstr(c.why));
        EXPECT_THAT(run.err(), HasSubstr("Merrowfen läuft ohne Tray-Symbol."));
        EXPECT_EQ(stop(run), 0) << run.err();
    }
}

TEST_F(TrayTest, DesktopThatCannotBeOpenedEndsStartUp) {
    auto run = start({}, {{"DISPLAY", ":9999"}});
    EXPECT_EQ(run->wait_exit(), 1);
    EXPECT_THAT(run->err(), HasSubstr("ERROR:main:Programmstart fehlgeschlagen"));
    EXPECT_THAT(run->err(), HasSubstr("GTK cannot open the display"));
}

}  // namespace
}  // namespace merrowfen::test
