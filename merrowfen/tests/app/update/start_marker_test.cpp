/*
 * Tests how long an update waits for a new release to start and the marker a started release
 * writes. update_start_seconds reads MERROWFEN_UPDATE_START_SECONDS from an Installation that
 * read_installation builds from a name lookup. Unusable values fall back to the default, with a
 * problem text that names the variable. write_started_file writes the version and a line end,
 * replaces an earlier file or a link at its name, and throws base::FileError when the directory is
 * missing.
 */
#include "app/update/start_marker.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "helpers/planted_links.hpp"
#include "helpers/temp_dir.hpp"

namespace merrowfen::app {
namespace {

namespace fs = std::filesystem;

// Only whole decimal seconds from 10 to 3600 count, so 9 and 3601 lie just outside. A sign,
// trailing space, fraction, overflow or non-digit text each give the default and a problem; an
// unset variable gives the default with none.
TEST(UpdateStartSeconds, WholeSecondsWithinTheLimitsElseTheDefault) {
    const struct {
        std::optional<std::string> text;
        int value;
        bool problem;
    } CASES[] = {
        {std::nullopt, DEFAULT_UPDATE_START_SECONDS, false},
        {"10", 10, false},
        {"45", 45, false},
        {"3600", 3600, false},
        {"9", DEFAULT_UPDATE_START_SECONDS, true},
        {"0", DEFAULT_UPDATE_START_SECONDS, true},
        {"3601", DEFAULT_UPDATE_START_SECONDS, true},
        {"-20", DEFAULT_UPDATE_START_SECONDS, true},
        {"20 ", DEFAULT_UPDATE_START_SECONDS, true},
        {"1.5", DEFAULT_UPDATE_START_SECONDS, true},
        {"99999999999999999999", DEFAULT_UPDATE_START_SECONDS, true},
        {"fünf", DEFAULT_UPDATE_START_SECONDS, true},
    };
    for (const auto& c : CASES) {
        // The lookup answers only the one variable, so every other setting reads as unset.
        const Installation installation =
            read_installation([&](std::string_view name) -> std::optional<std::string> {
                if (name == "MERROWFEN_UPDATE_START_SECONDS") return c.text;
                return std::nullopt;
            });
        std::string problem;
        EXPECT_EQ(update_start_seconds(installation, &problem), c.value) << c.text.value_or("-");
        EXPECT_EQ(!problem.empty(), c.problem) << c.text.value_or("-");
        if (c.problem) {
            EXPECT_THAT(problem, ::testing::HasSubstr("MERROWFEN_UPDATE_START_SECONDS"));
        }
    }
}

TEST(StartedFile, HoldsTheVersionAndALineEndAndReplacesAnOldOne) {
    test::TempDir dir;
    const fs::path file = dir / STARTED_FILE_NAME;
    write_started_file(file, "4.1");
    EXPECT_EQ(test::read_file(file), "4.1\n");
    write_started_file(file, "4.2");
    EXPECT_EQ(test::read_file(file), "4.2\n");
    // Nothing but the file itself is left in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_THROW(write_started_file(dir / "no-such-dir" / STARTED_FILE_NAME, "4.1"),
                 base::FileError);
}

TEST(StartedFile, ALinkPlantedAtItsNameIsReplacedNeverWrittenThrough) {
    if (const char* why = test::why_links_cannot_be_given_away()) GTEST_SKIP() << why;
    test::TempDir dir;
    const test::Victim victim(dir / "private" / "victim");
    const fs::path file = dir / STARTED_FILE_NAME;
    // The planted link points at the victim. After the write, the name is a plain file with the
    // marker and the victim's content is untouched.
    test::plant_link(victim.path(), file);
    write_started_file(file, "4.1");
    EXPECT_TRUE(victim.unchanged());
    EXPECT_FALSE(test::is_link(file));
    EXPECT_EQ(test::read_file(file), "4.1\n");
}

}  // namespace
}  // namespace merrowfen::app
