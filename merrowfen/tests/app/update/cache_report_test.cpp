#include "app/update/cache_report.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/error.hpp"
#include "base/files.hpp"
#include "helpers/log_capture.hpp"
#include "helpers/temp_dir.hpp"

namespace merrowfen::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(UpdateCacheReport, AFileRefusedAgainAfterItWasWrittenIsReportedAgainWhateverTheClockDid) {
    // The wall clock between the refusal and the write that succeeds, as NTP may step it:
    // a file written after a step back is older than the moment its disk refused it.
    const struct {
        const char* what;
        std::chrono::seconds clock_step;
    } CASES[] = {
        {"the clock as it was", 0s},
        {"the clock set back an hour", -1h},
        {"the clock set forward a day", 24h},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.what);
        test::TempDir cache;
        const fs::path file = cache / "metadata" / "timestamp.json";
        test::write_file(file, "{\"old\":true}");
        test::LogCapture log;
        UpdateCacheReport report(cache.path());
        // A disk that takes nothing: the kernel's full device in the file's place.
        auto refused_check = [&] {
            fs::remove(file);
            fs::create_symlink("/dev/full", file);
            base::OwnedFile::open_to_append(file, "the cached metadata").write("{\"new\":true}");
        };
        auto written_check = [&] {
            fs::remove(file);
            base::write_file_atomically(file, "{\"new\":true}");
            fs::last_write_time(file, fs::file_time_type::clock::now() + c.clock_step);
        };

        report.run(refused_check);  // full
        report.run(refused_check);  // still full: said once
        report.run(written_check);  // room again
        report.run(written_check);
        report.run(refused_check);  // full once more: said again

        const std::string text = log.text();
        const std::string refused = "Update fehlgeschlagen: die Datei " + file.string() +
                                    " des Update-Caches kann nicht geschrieben werden";
        EXPECT_EQ(count_of(text, refused), 2u) << text;
        EXPECT_EQ(count_of(text, "No space left on device"), 3u) << text;  // the two, a DEBUG
        EXPECT_EQ(count_of(text, "Update-Cache: " + file.string() + " wieder geschrieben."), 1u)
            << text;
    }
}

}  // namespace
}  // namespace merrowfen::app
