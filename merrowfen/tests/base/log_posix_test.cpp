// The log file in a directory another account may write: created for its owner only,
// never written through a link planted at its name, at the start or when it is opened
// again after log rotation; a link of root's (the log on another disk) is followed.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "base/log.hpp"
#include "helpers/log_capture.hpp"
#include "helpers/planted_links.hpp"
#include "helpers/temp_dir.hpp"

namespace merrowfen::base::log {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(LogPosix, ANewLogFileIsItsOwnersOnly) {
    test::TempDir dir;
    const auto file = dir / "backup.log";
    test::LogCapture capture;
    add_file_sink(file, Level::Info);
    APP.info("eins");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(test::read_file(file), "INFO:app:eins\n");
}

TEST(LogPosix, AnotherUsersLinkAtTheLogsNameIsRefusedAndItsTargetUntouched) {
    if (const char* why = test::why_links_cannot_be_given_away()) GTEST_SKIP() << why;
    test::TempDir dir;
    const test::Victim victim(dir / "private" / "victim");
    const auto file = dir / "backup.log";
    test::plant_link(victim.path(), file);
    test::LogCapture capture;
    try {
        add_file_sink(file, Level::Debug);
        ADD_FAILURE() << "the log was opened through another user's link";
    } catch (const FileError& e) {
        EXPECT_THAT(e.what(), HasSubstr("the log file " + file.string()));
        EXPECT_THAT(e.what(), HasSubstr("symbolic link of uid 65534"));
    }
    APP.error("nach dem Versuch");
    EXPECT_TRUE(victim.unchanged());
}

TEST(LogPosix, ALinkPlantedAfterRotationIsRefusedAtTheReopenAndTheOldFileGoesOn) {
    if (const char* why = test::why_links_cannot_be_given_away()) GTEST_SKIP() << why;
    test::TempDir dir;
    const test::Victim victim(dir / "private" / "victim");
    const auto file = dir / "backup.log";
    test::LogCapture capture;
    add_file_sink(file, Level::Info);
    APP.info("vorher");
    fs::rename(file, dir / "backup.log.1");
    test::plant_link(victim.path(), file);
    reopen_files();
    APP.info("nachher");
    EXPECT_THAT(capture.text(), HasSubstr("ERROR:main:Logdatei " + file.string() +
                                          " konnte nicht neu geöffnet werden"));
    EXPECT_THAT(test::read_file(dir / "backup.log.1"),
                ::testing::AllOf(HasSubstr("INFO:app:vorher\n"), HasSubstr("INFO:app:nachher\n")));
    EXPECT_TRUE(victim.unchanged());
}

TEST(LogPosix, RootsLinkOfTheLogToAnotherDiskIsFollowed) {
    if (const char* why = test::why_links_cannot_be_given_away()) GTEST_SKIP() << why;
    test::TempDir dir;
    const auto file = dir / "backup.log";
    const auto elsewhere = dir / "disk" / "merrowfen.log";
    test::write_file(elsewhere, "INFO:app:gestern\n");
    test::plant_link(elsewhere, file, 0);
    test::LogCapture capture;
    add_file_sink(file, Level::Info);
    APP.info("heute");
    // Rotation on the other disk, the link left as it is: the reopen follows it again.
    fs::rename(elsewhere, dir / "disk" / "merrowfen.log.1");
    reopen_files();
    APP.info("morgen");
    EXPECT_EQ(test::read_file(dir / "disk" / "merrowfen.log.1"),
              "INFO:app:gestern\nINFO:app:heute\n");
    EXPECT_EQ(test::read_file(elsewhere), "INFO:app:morgen\n");
    EXPECT_TRUE(test::is_link(file));
    EXPECT_THAT(capture.text(), ::testing::Not(HasSubstr("ERROR:main")));
}

}  // namespace
}  // namespace merrowfen::base::log
