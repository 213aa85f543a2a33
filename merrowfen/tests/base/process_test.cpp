/*
 * Tests the child-process wrapper with /bin/sh scripts as children. OutputProcess starts a
 * ProcessSpec (arguments, environment overlay and removals, time limit, own process group) and
 * hands out standard output line by line from next_line until it returns nullopt. wait gives the
 * exit status, and stderr_tail gives the last lines of standard error. run_with_inherited_streams
 * runs a spec with the program's own streams and returns only the status, and can report whether
 * the time limit was reached through a flag pointer.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/error.hpp"
#include "base/text.hpp"

namespace merrowfen::base {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The children here are small shell scripts: the wrapper itself never uses a shell.
ProcessSpec sh(const std::string& script, std::map<std::string, std::string> env = {}) {
    // The script is a single argument after -c; the map becomes the spec's environment overlay.
    return {{"/bin/sh", "-c", script}, std::move(env)};
}

// Reads until next_line returns nullopt, which happens once the child's output has ended.
std::vector<std::string> all_lines(OutputProcess& child) {
    std::vector<std::string> out;
    while (auto line = child.next_line()) out.push_back(*line);
    return out;
}

TEST(ProcessTest, LinesEndAtLfCrLfAndLoneCrAndTheLastLineNeedsNoEnd) {
    // LF, CR LF and a lone CR each end a line; "\n\n" gives one empty line, and the unended "e"
    // still comes out as the last line.
    OutputProcess child(sh(R"(printf 'a\nb\r\nc\rd\n\ne')"));
    EXPECT_THAT(all_lines(child), ElementsAre("a", "b", "c", "d", "", "e"));
    EXPECT_EQ(child.wait(), 0);
}

TEST(ProcessTest, CrLfSplitAcrossTwoWritesIsOneLineEnd) {
    // The sleep makes CR and LF arrive in separate reads; they must still count as one line end,
    // with no empty line between "x" and "y".
    OutputProcess child(sh(R"(printf 'x\r'; sleep 0.2; printf '\ny\r')"));
    EXPECT_THAT(all_lines(child), ElementsAre("x", "y"));
}

TEST(ProcessTest, EnvironmentOverlayReachesOnlyTheChildAndRemovedVariablesNeverDo) {
    ::setenv("MERROWFEN_TEST_INHERITED", "from-parent", 1);
    ::setenv("MERROWFEN_TEST_SECRET", "kept-back", 1);
    // ${VAR-unset} prints "unset" only when the variable is not set at all, so an inherited empty
    // value would show as an empty field instead.
    ProcessSpec spec = sh(
        R"(echo "$MERROWFEN_TEST_OVERLAY/$MERROWFEN_TEST_INHERITED/${MERROWFEN_TEST_SECRET-unset}")",
        {{"MERROWFEN_TEST_OVERLAY", "only-child"}});
    spec.env_remove = {"MERROWFEN_TEST_SECRET"};
    OutputProcess child(spec);
    EXPECT_THAT(all_lines(child), ElementsAre("only-child/from-parent/unset"));
    EXPECT_EQ(
        run_with_inherited_streams(
            {{"/bin/sh", "-c", "test -z \"${MERROWFEN_TEST_SECRET+set}\""}, {}, spec.env_remove}),
        0);
    // The overlay and the removal affect only the children: the parent's own environment keeps its
    // values.
    EXPECT_EQ(std::getenv("MERROWFEN_TEST_OVERLAY"), nullptr);
    EXPECT_STREQ(std::getenv("MERROWFEN_TEST_SECRET"), "kept-back");
}

TEST(ProcessTest, ExitStatusIsTheCodeOrMinusTheSignal) {
    const struct {
        const char* script;
        ExitStatus status;
    } CASES[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -TERM $$", -15}, {"kill -KILL $$", -9}};
    for (const auto& c : CASES) {
        OutputProcess child(sh(c.script));
        EXPECT_EQ(child.wait(), c.status) << c.script;
        EXPECT_EQ(child.wait(), c.status) << "a second wait returns the same";
        EXPECT_EQ(run_with_inherited_streams(sh(c.script)), c.status) << c.script;
    }
}

TEST(ProcessTest, StandardErrorIsDrainedSoTheChildNeverBlocksAndItsTailIsKept) {
    // Far more than a pipe holds, before the first line on standard output.
    OutputProcess child(
        sh(R"(i=0; while [ $i -lt 3000 ]; do echo "error line $i ................................" >&2; i=$((i+1)); done; echo done)"),
        20);
    EXPECT_THAT(all_lines(child), ElementsAre("done"));
    EXPECT_EQ(child.wait(), 0);
    const auto tail = child.stderr_tail();
    ASSERT_EQ(tail.size(), 20u);
    EXPECT_THAT(tail.back(), HasSubstr("error line 2999"));
    EXPECT_THAT(tail.front(), HasSubstr("error line 2980"));
}

TEST(ProcessTest, WaitTakesInTheRestOfTheOutput) {
    OutputProcess child(sh("echo one; echo two; exit 4"));
    EXPECT_EQ(child.next_line(), "one");
    // wait returns while "two" is still unread, yet next_line hands it out afterwards, so wait has
    // read the rest of the output and kept it.
    EXPECT_EQ(child.wait(), 4);
    EXPECT_EQ(child.next_line(), "two");
    EXPECT_EQ(child.next_line(), std::nullopt);
}

TEST(ProcessTest, DescriptorsOfTheParentDoNotLeakIntoTheChild) {
    const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 3);
    // ls lists the shell's own open descriptors under /proc, so the parent's descriptor number
    // must be missing from them.
    OutputProcess child(sh("ls /proc/$$/fd"));
    const auto fds = all_lines(child);
    EXPECT_THAT(fds, Not(::testing::Contains(std::to_string(leaked))));
    ::close(leaked);
}

TEST(ProcessTest, MissingProgramIsAFailureNamingIt) {
    try {
        // The ProcessError's text carries both the program's name and the system's error text.
        run_with_inherited_streams({{"./no-such-tool", "unlock"}, {}});
        FAIL();
    } catch (const ProcessError& e) {
        EXPECT_THAT(e.what(), HasSubstr("./no-such-tool"));
        EXPECT_THAT(e.what(), HasSubstr("No such file"));
    }
    // The constructor throws as well; no OutputProcess is made for a program that cannot start.
    EXPECT_THROW(OutputProcess({{"/nonexistent/restic"}, {}}), ProcessError);
}

TEST(ProcessTest, DestroyingBeforeTheEndReapsTheChild) {
    pid_t pid = 0;
    {
        OutputProcess child(sh("echo $$; yes"));
        // The shell prints its pid first; the object is then destroyed with the endless output of
        // yes still unread.
        pid = std::stoi(*child.next_line());
    }
    // Closed pipe: the writer died of SIGPIPE and was reaped, so the pid is gone.
    EXPECT_NE(::kill(pid, 0), 0);
}

ProcessSpec limited(const std::string& script, std::chrono::milliseconds limit,
                    std::chrono::milliseconds grace) {
    ProcessSpec spec = sh(script);
    spec.time_limit = limit;
    spec.time_limit_grace = grace;
    // Starting the child in its own process group lets the time limit signal the whole group,
    // background children included.
    spec.own_process_group = true;
    return spec;
}

TEST(ProcessTest, ATimeLimitInterruptsTheChildAsAStopWould) {
    using std::chrono::milliseconds;
    const struct {
        const char* what;
        const char* script;
        ExitStatus status;
    } CASES[] = {
        // SIGINT ends it.
        {"interrupted", "echo started; sleep 60; echo never", -2},
        // Ignores SIGINT: killed after the grace time.
        {"killed after the grace", "trap '' INT; echo started; sleep 60; echo never", -9},
        // The shell ends on SIGINT, its background child (which ignores SIGINT, as a
        // shell's background children do) keeps the output open: the group's kill ends
        // it, or the output would not end for a minute.
        {"the group ends", "sleep 60 & echo started; wait; echo never", -2},
    };
    for (const auto& c : CASES) {
        // A 300 ms limit sends SIGINT; a child still running 500 ms later is killed, so "killed
        // after the grace" ends after about 800 ms.
        OutputProcess child(limited(c.script, milliseconds(300), milliseconds(500)));
        EXPECT_THAT(all_lines(child), ElementsAre("started")) << c.what;
        EXPECT_EQ(child.wait(), c.status) << c.what;
        EXPECT_TRUE(child.time_limit_reached()) << c.what;
    }
}

TEST(ProcessTest, AChildWithinItsTimeLimitIsNotTouched) {
    OutputProcess child(
        limited("echo done; exit 5", std::chrono::minutes(10), std::chrono::minutes(1)));
    EXPECT_THAT(all_lines(child), ElementsAre("done"));
    EXPECT_EQ(child.wait(), 5);
    EXPECT_FALSE(child.time_limit_reached());
    // Destroyed before its end, the limit's watcher ends with it (or this would wait).
    OutputProcess unread(
        limited("echo x; exec yes", std::chrono::minutes(10), std::chrono::minutes(1)));
    EXPECT_EQ(unread.next_line(), "x");
    EXPECT_FALSE(unread.time_limit_reached());
}

// The unlock before a backup runs with the program's own streams: its limit holds as well.
TEST(ProcessTest, ATimeLimitHoldsForAChildWithTheProgramsOwnStreams) {
    using std::chrono::milliseconds;
    const struct {
        const char* what;
        const char* script;
        ExitStatus status;
        bool reached;
    } CASES[] = {
        {"interrupted", "exec sleep 60", -2, true},
        {"killed after the grace", "trap '' INT; exec sleep 60", -9, true},
        {"within its limit", "exit 4", 4, false},
    };
    for (const auto& c : CASES) {
        ProcessSpec spec = sh(c.script);
        spec.time_limit = milliseconds(300);
        spec.time_limit_grace = milliseconds(500);
        // The flag starts at the opposite of the expected value, so the check only passes if the
        // call wrote the flag.
        bool reached = !c.reached;
        EXPECT_EQ(run_with_inherited_streams(spec, &reached), c.status) << c.what;
        EXPECT_EQ(reached, c.reached) << c.what;
    }
    // Without a limit nothing watches it, and the flag is not needed.
    EXPECT_EQ(run_with_inherited_streams(sh("exit 3")), 3);
}

TEST(ProcessTest, AChildOfItsOwnGroupLeadsIt) {
    ProcessSpec spec = sh("ps -o pgid= -p $$; echo $$");
    spec.own_process_group = true;
    OutputProcess child(spec);
    const auto lines = all_lines(child);
    ASSERT_EQ(lines.size(), 2u);
    // ps pads the group id, hence trim. Leading its own group means the shell's group id equals
    // its pid.
    EXPECT_EQ(std::string(trim(lines[0])), lines[1]);
    OutputProcess shared(sh("ps -o pgid= -p $$"));
    const auto own = all_lines(shared);
    ASSERT_EQ(own.size(), 1u);
    // Without own_process_group, the child stays in the test program's group.
    EXPECT_EQ(std::string(trim(own[0])), std::to_string(::getpgrp()));
}

}  // namespace
}  // namespace merrowfen::base
