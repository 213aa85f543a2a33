/*
 * Checks the record format and the file sink: every record is one line "LEVEL:channel:message"
 * with the level in capitals, and a failure record adds indented lines with the exception's type
 * and text. A file sink added at a level takes only records from that level up. The capture shows
 * every record, whatever the sink's level.
 */
#include "base/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "helpers/log_capture.hpp"
#include "helpers/temp_dir.hpp"

namespace merrowfen::base::log {
namespace {

using ::testing::MatchesRegex;

TEST(Log, RecordsAreLevelChannelMessageWithUpperCaseLevels) {
    test::LogCapture capture;
    APP.debug("eins");
    ROOT.info("zwei");
    SCHEDULER.error("drei");
    MAIN.info("Merrowfen 4.0");
    EXPECT_EQ(capture.text(),
              "DEBUG:app:eins\nINFO:root:zwei\nERROR:scheduler:drei\nINFO:main:Merrowfen 4.0\n");
}

TEST(Log, FailureRecordCarriesTypeTextAndPlaceOnTheFollowingLines) {
    test::LogCapture capture;
    APP.failure("Update fehlgeschlagen", MissingKey("LOG_LEVEL"));
    APP.failure("Konnte Mail nicht senden", std::runtime_error("plain"));
    const std::string text = capture.text();
    EXPECT_THAT(text, MatchesRegex("ERROR:app:Update fehlgeschlagen\n"
                                   "  merrowfen::base::MissingKey: missing key LOG_LEVEL\n"
                                   "  at .*log_test.cpp:.+ in .*\n"
                                   "ERROR:app:Konnte Mail nicht senden\n"
                                   "  std::runtime_error: plain\n"));
}

TEST(Log, FileSinkTakesRecordsFromItsLevelOn) {
    test::TempDir dir;
    const auto file = dir / "backup.log";
    {
        test::LogCapture capture;
        add_file_sink(file, Level::Info);
        APP.debug("leise");
        APP.info("mittel");
        ROOT.error("laut");
        // Flush first, so the records have reached the file before it is read.
        flush();
        EXPECT_EQ(capture.text(), "DEBUG:app:leise\nINFO:app:mittel\nERROR:root:laut\n");
    }
    // Read after the capture's scope has ended: "leise" is missing because the sink was added at
    // Info.
    EXPECT_EQ(test::read_file(file), "INFO:app:mittel\nERROR:root:laut\n");
}

}  // namespace
}  // namespace merrowfen::base::log
