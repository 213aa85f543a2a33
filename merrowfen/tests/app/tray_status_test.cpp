/*
 * Tests the tray summary. tray_view turns per-repository states and the current time into a colour
 * and a German title, age_text formats how long ago something happened, and cut_title shortens
 * titles for the Windows tip. TrayStatus holds the states and, after show_on, passes a new view to
 * the callback on each change it reports. A fixed NOW keeps every age the same from run to run.
 */
#include "app/tray_status.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace merrowfen::app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Set 1000 hours after the epoch, so subtracting days still gives a valid later time.
const WallTime NOW = WallTime{} + 1000h;

// Both the last end and the last success are set to NOW − ago. succeeded_once is true only when
// the last result is Succeeded.
RepositoryTrayState repo(std::string name, LastResult last, std::chrono::minutes ago = 0min,
                         bool running = false, bool overdue = false) {
    return {.name = std::move(name),
            .last = last,
            .last_ended = NOW - ago,
            .last_success = NOW - ago,
            .succeeded_once = last == LastResult::Succeeded,
            .running = running,
            .overdue = overdue};
}

// Red (a failure) beats orange (incomplete or overdue), orange beats blue (running), and blue
// beats green. The title counts the states that are not green, then lists those repositories in
// input order, so the overdue Laptop comes before the failed Server. Successful repositories such
// as "Gut" are left out.
TEST(TrayView, TheColourIsTheWorstStateAndTheTitleNamesWhatIsNotGreen) {
    const struct {
        const char* name;
        std::vector<RepositoryTrayState> repos;
        Rgb colour;
        std::string title;
    } cases[] = {
        {"no repository", {}, TRAY_GREEN, "Sicherung: noch kein Lauf"},
        {"none ran yet",
         {repo("Server", LastResult::None)},
         TRAY_GREEN,
         "Sicherung: noch kein Lauf"},
        {"all succeeded",
         {repo("Server", LastResult::Succeeded, 5min), repo("Laptop", LastResult::None)},
         TRAY_GREEN,
         "Sicherung: alle erfolgreich"},
        {"one runs",
         {repo("Server", LastResult::Succeeded, 5min, true)},
         TRAY_BLUE,
         "Sicherung: 1 läuft — Server: läuft"},
        {"two run",
         {repo("A", LastResult::None, 0min, true), repo("B", LastResult::None, 0min, true)},
         TRAY_BLUE,
         "Sicherung: 2 laufen — A: läuft; B: läuft"},
        {"restic status 3 beats a run",
         {repo("Server", LastResult::Incomplete, 90min),
          repo("Laptop", LastResult::None, 0min, true)},
         TRAY_ORANGE,
         "Sicherung: 1 unvollständig, 1 läuft — Server: unvollständig vor 1 Std.; Laptop: läuft"},
        {"overdue",
         {repo("Laptop", LastResult::Succeeded, 3 * 24 * 60min, false, true)},
         TRAY_ORANGE,
         "Sicherung: 1 überfällig — Laptop: überfällig, zuletzt erfolgreich vor 3 Tagen"},
        {"overdue, never succeeded",
         {repo("Laptop", LastResult::None, 0min, false, true)},
         TRAY_ORANGE,
         "Sicherung: 1 überfällig — Laptop: überfällig, noch nie erfolgreich"},
        {"a failure is worst",
         {repo("Laptop", LastResult::None, 0min, false, true),
          repo("Server", LastResult::Failed, 5min), repo("Gut", LastResult::Succeeded, 1min)},
         TRAY_RED,
         "Sicherung: 1 fehlgeschlagen, 1 überfällig — Laptop: überfällig, noch nie erfolgreich; "
         "Server: fehlgeschlagen vor 5 Min."},
        {"the example",
         {repo("Server", LastResult::Failed, 5min)},
         TRAY_RED,
         "Sicherung: 1 fehlgeschlagen — Server: fehlgeschlagen vor 5 Min."},
        {"failed and running again",
         {repo("Server", LastResult::Failed, 0min, true)},
         TRAY_RED,
         "Sicherung: 1 fehlgeschlagen — Server: fehlgeschlagen vor weniger als 1 Min., läuft"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TrayView view = tray_view(c.repos, NOW);
        EXPECT_EQ(view.colour, c.colour);
        EXPECT_EQ(view.title, c.title);
    }
}

// A negative age (the clock was set back) counts as under a minute. Hours are shown from 60
// minutes on and are truncated (47 h 59 min gives 47). Days are shown from 48 hours on.
TEST(TrayView, AgesInMinutesHoursAndDaysAndAClockSetBackIsNow) {
    const struct {
        std::chrono::seconds ago;
        const char* text;
    } cases[] = {{-10min, "vor weniger als 1 Min."},
                 {59s, "vor weniger als 1 Min."},
                 {60s, "vor 1 Min."},
                 {59min, "vor 59 Min."},
                 {60min, "vor 1 Std."},
                 {47h + 59min, "vor 47 Std."},
                 {48h, "vor 2 Tagen"}};
    for (const auto& c : cases) EXPECT_EQ(age_text(NOW - c.ago, NOW), c.text) << c.ago.count();
}

// Windows shows 127 UTF-16 units of the tip: a longer title ends in "…" within them,
// never cutting a character (ä is one unit, 😀 two, € one of three bytes).
TEST(TrayView, TitlesAreCutToWhatWindowsShowsEndingInAnEllipsis) {
    // "…" takes one unit. 128 'a' with a maximum of 127 keeps 126 plus "…". For "a😀bc" with 4
    // units, a and 😀 use 3 and "…" makes 4. For "ab😀c", 😀 would fill the fourth unit and leave no
    // room for "…", so the result is "ab…". A maximum of 0 gives an empty title.
    const struct {
        std::string title;
        std::size_t max;
        std::string cut;
    } cases[] = {
        {"kurz", 127, "kurz"},
        {std::string(127, 'a'), 127, std::string(127, 'a')},
        {std::string(128, 'a'), 127, std::string(126, 'a') + "…"},
        {"abcdef", 4, "abc…"},
        {"ääää", 4, "ääää"},
        {"äääää", 4, "äää…"},
        {"a😀bc", 4, "a😀…"},
        {"ab😀c", 4, "ab…"},
        {"€€€€€", 3, "€€…"},
        {"abc", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(cut_title(c.title, c.max), c.cut) << c.title;

    // Twenty failures make a title far longer than the tip allows.
    std::vector<RepositoryTrayState> many;
    for (int i = 0; i < 20; ++i)
        many.push_back(repo("Repository Nummer " + std::to_string(i), LastResult::Failed, 5min));
    const auto tip = cut_title(tray_view(many, NOW).title, WINDOWS_TIP_UNITS);
    EXPECT_THAT(tip, ::testing::StartsWith("Sicherung: 20 fehlgeschlagen — Repository Nummer 0:"));
    EXPECT_THAT(tip, ::testing::EndsWith("…"));
    // Every character here is one UTF-16 unit; "—" and "…" are three bytes each.
    EXPECT_EQ(tip.size(), WINDOWS_TIP_UNITS + 2 + 2);
}

// An empty JSON object is enough to stand for a summary.
RunOutcome outcome(std::optional<base::ExitStatus> status, bool summary) {
    RunOutcome run;
    run.exit_status = status;
    if (summary) run.summary = Json::object();
    return run;
}

// The model: runs, ends and alarms reach whoever shows them, in order.
TEST(TrayStatus, EveryChangeIsShownAndARunGoneWithoutAnEndIsNoLongerRunning) {
    std::vector<TrayView> shown;
    TrayStatus status;
    status.add("Server");
    status.add("Laptop");
    // Happens before show_on, so no view is recorded for it.
    status.run_started("Server");  // nowhere yet
    status.show_on([&shown](const TrayView& view) { shown.push_back(view); });
    // Step by step: status 3 with a summary is incomplete and shows orange. Laptop starting and
    // succeeding stay orange. Server restarting stays orange. No status and no summary makes a
    // failure and turns red. Laptop running, gone and overdue stay red. That gives eight views.
    status.run_ended("Server", outcome(3, true));
    status.run_started("Laptop");
    status.run_ended("Laptop", outcome(0, true));
    status.run_started("Server");
    status.run_ended("Server", outcome(std::nullopt, false));
    status.run_started("Laptop");
    status.run_gone("Laptop");
    // The second run_gone changes nothing, so it produces no view.
    status.run_gone("Laptop");  // once only
    status.set_overdue("Laptop", true);

    std::vector<Rgb> colours;
    for (const auto& view : shown) colours.push_back(view.colour);
    EXPECT_EQ(colours, (std::vector<Rgb>{TRAY_ORANGE, TRAY_ORANGE, TRAY_ORANGE, TRAY_ORANGE,
                                         TRAY_RED, TRAY_RED, TRAY_RED, TRAY_RED}));
    EXPECT_EQ(shown[2].title,
              "Sicherung: 1 unvollständig — Server: unvollständig vor weniger als 1 Min.");
    EXPECT_EQ(shown[4].title,
              "Sicherung: 1 fehlgeschlagen — Server: fehlgeschlagen vor weniger als 1 Min.");
    EXPECT_THAT(shown[5].title, HasSubstr("Laptop: läuft"));
    EXPECT_THAT(shown[6].title, ::testing::Not(HasSubstr("Laptop")));
    EXPECT_THAT(shown[7].title,
                HasSubstr("Laptop: überfällig, zuletzt erfolgreich vor weniger als 1 Min."));
}

// start must show a view at once, before any refresh interval passes. stop then ends the refresh.
TEST(TrayStatus, StartShowsAtOnceAndStopEndsTheRefresh) {
    std::vector<TrayView> shown;
    TrayStatus status;
    status.add("Server");
    status.show_on([&shown](const TrayView& view) { shown.push_back(view); });
    status.start();
    status.stop();
    ASSERT_GE(shown.size(), 1u);
    EXPECT_EQ(shown.front(), (TrayView{TRAY_GREEN, "Sicherung: noch kein Lauf"}));
}

}  // namespace
}  // namespace merrowfen::app
