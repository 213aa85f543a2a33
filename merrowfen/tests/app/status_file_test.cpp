// The monitoring file: its exact text, how a run's end is judged, and the file replaced
// whole with modes a collector running as another user can read, in a directory that
// collector's account may write: root never writes or opens up a file through its links.
#include "app/status_file.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers/log_capture.hpp"
#include "helpers/planted_links.hpp"
#include "helpers/temp_dir.hpp"

namespace merrowfen::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(StatusFile, TextForASuccessAndAFailureWithNamesThatNeedEscaping) {
    std::map<std::string, RepositoryStatus> repositories;
    repositories["Server \"A\"\\B"] = {
        {100.0, 112.5, 0,
         Json::parse(R"({"message_type":"summary","files_new":3,"data_added":4096})")},
        112.5};
    // A failed run that keeps an earlier success at 50.0, which is older than its own end.
    repositories["Zweite\nZeile"] = {{200.0, 201.25, std::nullopt, std::nullopt}, 50.0};
    EXPECT_EQ(
        prometheus_text(repositories, "4.0"),
        "# HELP merrowfen_info The running Merrowfen program.\n"
        "# TYPE merrowfen_info gauge\n"
        "merrowfen_info{version=\"4.0\"} 1\n"
        "# HELP merrowfen_last_run_timestamp_seconds When the repository's last backup run ended.\n"
        "# TYPE merrowfen_last_run_timestamp_seconds gauge\n"
        "merrowfen_last_run_timestamp_seconds{repository=\"Server \\\"A\\\"\\\\B\"} 112.500\n"
        "merrowfen_last_run_timestamp_seconds{repository=\"Zweite\\nZeile\"} 201.250\n"
        "# HELP merrowfen_last_success_timestamp_seconds When the repository's last successful "
        "run (a summary and exit status 0) ended.\n"
        "# TYPE merrowfen_last_success_timestamp_seconds gauge\n"
        "merrowfen_last_success_timestamp_seconds{repository=\"Server \\\"A\\\"\\\\B\"} 112.500\n"
        "merrowfen_last_success_timestamp_seconds{repository=\"Zweite\\nZeile\"} 50.000\n"
        "# HELP merrowfen_last_run_success 1 when the last run brought a summary and exit status "
        "0.\n"
        "# TYPE merrowfen_last_run_success gauge\n"
        "merrowfen_last_run_success{repository=\"Server \\\"A\\\"\\\\B\"} 1\n"
        "merrowfen_last_run_success{repository=\"Zweite\\nZeile\"} 0\n"
        "# HELP merrowfen_last_run_exit_status restic's exit status in the last run (minus the "
        "signal's number when a signal ended it); absent when restic could not be run.\n"
        "# TYPE merrowfen_last_run_exit_status gauge\n"
        "merrowfen_last_run_exit_status{repository=\"Server \\\"A\\\"\\\\B\"} 0\n"
        "# HELP merrowfen_last_run_duration_seconds How long the last run took.\n"
        "# TYPE merrowfen_last_run_duration_seconds gauge\n"
        "merrowfen_last_run_duration_seconds{repository=\"Server \\\"A\\\"\\\\B\"} 12.500\n"
        "merrowfen_last_run_duration_seconds{repository=\"Zweite\\nZeile\"} 1.250\n"
        "# HELP merrowfen_last_run_files_added New files in the last run's summary (files_new).\n"
        "# TYPE merrowfen_last_run_files_added gauge\n"
        "merrowfen_last_run_files_added{repository=\"Server \\\"A\\\"\\\\B\"} 3\n"
        "# HELP merrowfen_last_run_bytes_added Bytes added to the repository in the last run's "
        "summary (data_added).\n"
        "# TYPE merrowfen_last_run_bytes_added gauge\n"
        "merrowfen_last_run_bytes_added{repository=\"Server \\\"A\\\"\\\\B\"} 4096\n");
}

// A summary with status 3 still counts as a failure, and so does status 0 without a summary.
TEST(StatusFile, ASuccessNeedsASummaryAndStatusZero) {
    const Json summary = Json::parse(R"({"message_type":"summary"})");
    const struct {
        std::optional<base::ExitStatus> status;
        std::optional<Json> summary;
        bool success;
    } CASES[] = {{0, summary, true},
                 {3, summary, false},  // some files could not be read
                 {0, std::nullopt, false},
                 {1, std::nullopt, false},
                 {std::nullopt, std::nullopt, false}};
    for (const auto& c : CASES)
        EXPECT_EQ(succeeded({0, 0, c.status, c.summary}), c.success) << c.status.value_or(-99);
}

// The first record creates the file with mode 0644. The failing second record keeps the success
// time 20 and shows status 1. It drops files_added because that run had no summary. A single
// directory entry means no temporary file was left behind.
TEST(StatusFile, EachRunReplacesTheWholeFileAndAFailureKeepsTheLastSuccess) {
    test::TempDir dir;
    const fs::path file = dir / "merrowfen.prom";
    StatusFile status(file, "4.0");
    status.record("R", {10, 20, 0, Json::parse(R"({"message_type":"summary","files_new":1})")});
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask also covers the setuid, setgid and sticky bits, so those must be clear as well.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    status.record("R", {30, 40, 1, std::nullopt});
    const std::string text = test::read_file(file);
    EXPECT_THAT(text, HasSubstr("merrowfen_last_run_timestamp_seconds{repository=\"R\"} 40.000\n"));
    EXPECT_THAT(text,
                HasSubstr("merrowfen_last_success_timestamp_seconds{repository=\"R\"} 20.000\n"));
    EXPECT_THAT(text, HasSubstr("merrowfen_last_run_exit_status{repository=\"R\"} 1\n"));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("files_added{")));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The parent directory does not exist, so every write fails. record must not throw, only the first
// failure may log at ERROR, and a DEBUG line with the same prefix must also appear.
TEST(StatusFile, AFileThatCannotBeWrittenIsReportedOnceAndNothingThrows) {
    test::TempDir dir;
    test::LogCapture capture;
    StatusFile status(dir / "missing" / "merrowfen.prom", "4.0");
    status.record("R", {});
    status.record("R", {});
    const std::string text = capture.text();
    std::size_t errors = 0;
    // Starting each search one past the last hit counts every occurrence.
    for (auto at = text.find("ERROR:app:Statusdatei"); at != std::string::npos;
         at = text.find("ERROR:app:Statusdatei", at + 1))
        ++errors;
    EXPECT_EQ(errors, 1u);
    EXPECT_THAT(capture.text(), HasSubstr("DEBUG:app:Statusdatei"));
}

// lstat does not follow a link, so a link at the path fails S_ISREG even when it points to a
// regular file.
bool is_plain_status_file(const fs::path& file) {
    struct stat info {};
    return ::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           (info.st_mode & 07777) == 0644 &&
           test::read_file(file).starts_with("# HELP merrowfen_info ");
}

TEST(StatusFile, LinksPlantedInTheDirectoryAreNeitherWrittenThroughNorOpenedUp) {
    // Skipped where the helper says a link cannot be owned by another account.
    if (const char* why = test::why_links_cannot_be_given_away()) GTEST_SKIP() << why;
    // The fixed temporary name of old, hidden names like the ones used now, and the
    // status file's own name.
    for (const char* planted :
         {"merrowfen.prom.tmp", ".merrowfen.prom.tmp", ".merrowfen.prom.tmp-", "merrowfen.prom"}) {
        test::TempDir dir;
        fs::create_directories(dir / "textfile");
        const test::Victim victim(dir / "private" / "victim");
        const fs::path file = dir / "textfile" / "merrowfen.prom";
        test::plant_link(victim.path(), dir / "textfile" / planted);
        test::LogCapture capture;
        StatusFile status(file, "4.0");
        status.record("R", {10, 20, 0, std::nullopt});
        EXPECT_TRUE(victim.unchanged()) << planted;
        EXPECT_TRUE(is_plain_status_file(file)) << planted;
        EXPECT_THAT(capture.text(), ::testing::Not(HasSubstr("ERROR"))) << planted;
    }
}

TEST(StatusFile, LinksSwappedInForEveryTemporaryFileDuringManyWritesChangeNothingOfRoots) {
    if (const char* why = test::why_links_cannot_be_given_away()) GTEST_SKIP() << why;
    test::TempDir dir;
    fs::create_directories(dir / "textfile");
    const test::Victim victim(dir / "private" / "victim");
    const fs::path file = dir / "textfile" / "merrowfen.prom";
    test::LogCapture capture;
    StatusFile status(file, "4.0");
    int renamed_links = 0;  // writes whose rename put the other account's link in place
    {
        // While the writes run, the swapper replaces every directory entry whose name contains
        // ".tmp" with a link to the private file.
        test::LinkSwapper swapper(dir / "textfile", victim.path(), [](const std::string& name) {
            return name.find(".tmp") != std::string::npos;
        });
        for (int i = 0; i < 200; ++i) {
            status.record("R", {10.0 * i, 10.0 * i + 5, 0, std::nullopt});
            // Links that end up renamed into place are only counted for the message. The test
            // requires only that the private file stays unchanged.
            if (test::is_link(file)) ++renamed_links;
        }
        // Waits up to five seconds for at least one swap, so the test fails instead of passing
        // when no race ever happened.
        swapper.wait_for_swaps(1, std::chrono::seconds(5));
        EXPECT_GT(swapper.swaps(), 0) << "the other account never got a link in";
    }
    EXPECT_TRUE(victim.unchanged()) << renamed_links << " links renamed into place";
    EXPECT_THAT(capture.text(), ::testing::Not(HasSubstr("ERROR")));
    // Once the other account stops, the next write leaves a file of root's again.
    status.record("R", {3000, 3005, 0, std::nullopt});
    EXPECT_TRUE(is_plain_status_file(file));
    EXPECT_TRUE(victim.unchanged());
}

}  // namespace
}  // namespace merrowfen::app
