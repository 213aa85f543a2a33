// The tray icon on a real X server and D-Bus session bus: as a StatusNotifierItem seen
// by a watcher the test provides, as an XEmbed icon in a real tray without one, and the
// program on a machine with no desktop at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "integration/desktop.hpp"
#include "integration/program_fixture.hpp"
#include "integration/test_servers.hpp"

namespace merrowfen::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

struct TrayTest : ProgramFixture {
    TrayTest() { write_config(R"({"LOG_LEVEL": "INFO", "REPOSITORIES": []})"); }

    std::unique_ptr<ProgramRun> probe(const Desktop& desktop, std::vector<std::string> clicks) {
        std::vector<std::string> argv = {"/usr/bin/python3", TEST_HELPERS_DIR "/tray_probe.py",
                                         "--ready",          (dir / "probe-ready").string(),
                                         "--report",         (dir / "report.json").string()};
        for (const auto& c : clicks) {
            argv.push_back("--click");
            argv.push_back(c);
        }
        auto run = std::make_unique<ProgramRun>(argv, dir.path(), desktop.env());
        if (!wait_for_file(dir / "probe-ready"))
            throw std::runtime_error("tray probe: " + run->err());
        return run;
    }
};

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

TEST_F(TrayTest, DesktopThatCannotBeOpenedEndsStartUp) {
    auto run = start({}, {{"DISPLAY", ":9999"}});
    EXPECT_EQ(run->wait_exit(), 1);
    EXPECT_THAT(run->err(), HasSubstr("ERROR:main:Programmstart fehlgeschlagen"));
    EXPECT_THAT(run->err(), HasSubstr("GTK cannot open the display"));
}

}  // namespace
}  // namespace merrowfen::test
