// The Windows child processes for real, under wine or Windows: the tool started as
// .\merrowfen_windows_64 from the working directory, its arguments and environment as
// it sees them, its output lines, error tail and exit status, and a stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"

namespace merrowfen::base {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A relative path: it resolves against the working directory, which SetUp sets for each test.
const std::string TOOL = ".\\merrowfen_windows_64";

// The tool lies beside the tests; the program finds it in its working directory.
class WindowsProcess : public ::testing::Test {
  protected:
    // Every test starts in FAKE_TOOL_DIR, where the tool is, so TOOL resolves.
    void SetUp() override { std::filesystem::current_path(FAKE_TOOL_DIR); }
};

std::vector<std::string> all_lines(OutputProcess& child) {
    std::vector<std::string> lines;
    while (auto line = child.next_line()) lines.push_back(*line);
    return lines;
}

TEST_F(WindowsProcess, ArgumentsArriveAsTheyWereGiven) {
    // These cover the cases of Windows command-line quoting: spaces, an empty argument, embedded
    // quotes, backslashes before a quote or at the end, and non-ASCII UTF-8. The % and & | ^
    // characters must arrive literally. The tool's "args" prints each argument back on its own
    // line.
    const std::vector<std::string> arguments = {"plain",
                                                "with space",
                                                "",
                                                "quote\"inside",
                                                "trailing\\",
                                                "C:\\dir with space\\",
                                                "back\\\\\"slash",
                                                "J\xC3\xBCrgen \xE6\x97\xA5\xE6\x9C\xAC",
                                                "%PATH%",
                                                "a&b|c^d"};
    std::vector<std::string> argv = {TOOL, "args"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    OutputProcess child({argv, {}});
    EXPECT_THAT(all_lines(child), ElementsAreArray(arguments));
    EXPECT_EQ(child.wait(), 0);
}

TEST_F(WindowsProcess, TheChildSeesOurEnvironmentWithItsOverlay) {
    // The third field removes MF_GONE; SystemRoot comes only from the inherited environment; and
    // MF_WIDE's non-ASCII value must reach the child and come back as the same UTF-8.
    OutputProcess child({{TOOL, "env", "RESTIC_PASSWORD", "SystemRoot", "MF_GONE", "MF_WIDE"},
                         {{"RESTIC_PASSWORD", "s3cret"}, {"MF_WIDE", "Gr\xC3\xBC\xC3\x9F"}},
                         {"MF_GONE"}});
    const auto lines = all_lines(child);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "RESTIC_PASSWORD=s3cret");
    EXPECT_THAT(lines[1], ::testing::StartsWith("SystemRoot="));  // Winsock needs it
    EXPECT_EQ(lines[2], "MF_GONE unset");
    EXPECT_EQ(lines[3], "MF_WIDE=Gr\xC3\xBC\xC3\x9F");
}

TEST_F(WindowsProcess, OutputLinesErrorTailAndExitStatus) {
    OutputProcess child(
        {{TOOL, "exit", "3", "one|two|{\"message_type\":\"summary\"}", "e1|e2"}, {}});
    EXPECT_THAT(all_lines(child), ElementsAre("one", "two", "{\"message_type\":\"summary\"}"));
    EXPECT_EQ(child.wait(), 3);
    EXPECT_THAT(child.stderr_tail(), ElementsAre("e1", "e2"));
    EXPECT_EQ(run_with_inherited_streams({{TOOL, "exit", "0", "", ""}, {}}), 0);
    EXPECT_EQ(run_with_inherited_streams({{TOOL, "exit", "7", "", ""}, {}}), 7);
}

TEST_F(WindowsProcess, AMissingToolCannotBeStarted) {
    EXPECT_THROW(OutputProcess({{".\\no_such_tool", "x"}, {}}), ProcessError);
    EXPECT_THROW(run_with_inherited_streams({{".\\no_such_tool"}, {}}), ProcessError);
}

TEST_F(WindowsProcess, ATimeLimitSendsCtrlBreakAndSaysSo) {
    ProcessSpec spec{{TOOL, "sleep", "60000"}, {}};
    spec.time_limit = std::chrono::milliseconds(500);
    spec.time_limit_grace = std::chrono::milliseconds(5000);
    OutputProcess child(spec);
    ASSERT_EQ(child.next_line(), "sleeping");
    EXPECT_EQ(child.wait(), 130);  // the tool's answer to Ctrl-Break
    EXPECT_TRUE(child.time_limit_reached());
    // The fifth field gives a five-minute limit, and the quick exit stays within it, so the flag
    // stays false.
    OutputProcess quick({{TOOL, "exit", "0", "", ""}, {}, {}, 4096, std::chrono::minutes(5)});
    EXPECT_EQ(quick.wait(), 0);
    EXPECT_FALSE(quick.time_limit_reached());
}

TEST_F(WindowsProcess, AStopEndsARunningToolAndNoNewOneStarts) {
    OutputProcess child({{TOOL, "sleep", "60000"}, {}});
    ASSERT_EQ(child.next_line(), "sleeping");
    const auto started = std::chrono::steady_clock::now();
    // Stops the running children, allowing 2000 ms. The 30 s bound is only half of the tool's 60 s
    // sleep, so passing shows the stop ended it. Afterwards stopping() holds, and a new child is
    // refused with Stopping.
    interrupt_children(std::chrono::milliseconds(2000));
    child.wait();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_TRUE(stopping());
    EXPECT_THROW(OutputProcess({{TOOL, "exit", "0", "", ""}, {}}), Stopping);
}

}  // namespace
}  // namespace merrowfen::base
