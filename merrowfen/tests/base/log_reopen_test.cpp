// Reopening the log file by its name, as log rotation on POSIX does it: the file is
// renamed while open (Windows cannot rename an open file, and has no signal to ask).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "helpers/log_capture.hpp"
#include "helpers/temp_dir.hpp"

namespace merrowfen::base::log {
namespace {

// Log rotation moves the file away and asks for a reopen while records keep coming from
// other threads: every record lands once, in order, in the old file or in the new one.
TEST(Log, ReopenedFileTakesTheRecordsFromThenOnAndNoneIsLost) {
    test::TempDir dir;
    const auto file = dir / "backup.log";
    test::LogCapture capture;
    add_file_sink(file, Level::Info);
    constexpr int RECORDS = 2000;
    std::vector<std::thread> writers;
    for (const char* name : {"a", "b"}) {
        writers.emplace_back([name] {
            for (int i = 0; i < RECORDS; ++i) APP.info(std::string(name) + std::to_string(i));
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::filesystem::rename(file, dir / "backup.log.1");
    reopen_files();
    for (auto& w : writers) w.join();
    APP.info("danach");
    flush();

    const std::string old_text = test::read_file(dir / "backup.log.1");
    const std::string new_text = test::read_file(file);
    EXPECT_THAT(new_text, ::testing::EndsWith("INFO:app:danach\n"));
    EXPECT_THAT(old_text, ::testing::Not(::testing::HasSubstr("danach")));
    for (const char* name : {"a", "b"}) {
        std::vector<int> seen;
        std::istringstream lines(old_text + new_text);
        for (std::string line; std::getline(lines, line);) {
            const std::string prefix = std::string("INFO:app:") + name;
            if (line.starts_with(prefix)) seen.push_back(std::stoi(line.substr(prefix.size())));
        }
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(RECORDS)) << name;
        for (int i = 0; i < RECORDS; ++i) ASSERT_EQ(seen[i], i) << name;
    }
}

TEST(Log, AFileThatCannotBeOpenedAgainKeepsTheOldOneAndSaysSo) {
    test::TempDir dir;
    const auto file = dir / "logs" / "backup.log";
    std::filesystem::create_directories(file.parent_path());
    test::LogCapture capture;
    add_file_sink(file, Level::Info);
    APP.info("vorher");
    // Where the directory was lies a file now, so the name cannot be opened again; the open
    // file still takes records (it is moved, not deleted, so they stay readable).
    std::filesystem::rename(dir / "logs", dir / "moved");
    test::write_file(dir / "logs", "");
    reopen_files();
    APP.info("nachher");
    flush();
    EXPECT_THAT(capture.text(), ::testing::HasSubstr("ERROR:main:Logdatei " + file.string() +
                                                     " konnte nicht neu geöffnet werden"));
    EXPECT_THAT(test::read_file(dir / "moved" / "backup.log"),
                ::testing::AllOf(::testing::HasSubstr("INFO:app:vorher\n"),
                                 ::testing::HasSubstr("INFO:app:nachher\n")));
}

}  // namespace
}  // namespace merrowfen::base::log
