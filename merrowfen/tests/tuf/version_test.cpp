/*
 * Tests version parsing and release choice. parse_version must order release numbers, read missing
 * parts as zero, rank pre-releases a < b < rc below the final release, and reject malformed text
 * with FormatError. newest_release must pick, from a target map, the newest archive of the named
 * program above the current version that the channel allows.
 */
#include "tuf/version.hpp"

#include <gtest/gtest.h>

#include <map>

#include "tuf/errors.hpp"
#include "tuf/releases.hpp"

namespace merrowfen::tuf {
namespace {

TEST(Version, Ordering) {
    // Adjacent pairs are compared, so a wrong step is reported by its lower element. "4.1rc1" <
    // "4.1rc10" and "4.2" < "10.0" show that numbers compare as numbers, not as text.
    const char* ASCENDING[] = {"3.9",    "4.0",     "4.0.1", "4.1a1", "4.1a2", "4.1b1",
                               "4.1rc1", "4.1rc10", "4.1",   "4.2",   "10.0"};
    for (std::size_t i = 0; i + 1 < std::size(ASCENDING); ++i)
        EXPECT_LT(parse_version(ASCENDING[i]), parse_version(ASCENDING[i + 1])) << ASCENDING[i];
    EXPECT_EQ(parse_version("4.0"), parse_version("4"));
    EXPECT_EQ(parse_version("4.0.0"), parse_version("4.0"));
    for (const char* bad : {"", "4.", ".4", "4.x", "4.1c1", "4.1a", "v4.1", "4.1-rc1", "4..1"})
        EXPECT_THROW(parse_version(bad), FormatError) << bad;
}

TEST(Releases, NewestAboveTheCurrentVersionOnTheChannel) {
    std::map<std::string, TargetFile> targets;
    // "Other-9.0" and "Merrowfen-5.0.zip" would win if they counted, so the 4.1 answers show that
    // another program and another file type are passed over. "Merrowfen-notes" shows that a name
    // without a version is skipped rather than thrown on.
    for (const char* name :
         {"Merrowfen-3.9.tar.gz", "Merrowfen-4.0.tar.gz", "Merrowfen-4.0.1.tar.gz",
          "Merrowfen-4.2rc1.tar.gz", "Merrowfen-4.1.tar.gz", "Other-9.0.tar.gz",
          "Merrowfen-5.0.zip", "Merrowfen-notes.tar.gz"})
        targets[name] = TargetFile{1, {{"sha256", "00"}}, nullptr};
    // Channel "a" still yields 4.2rc1, so that channel admits an rc pre-release as well; the "3.0"
    // case shows the current version need not be among the targets.
    const struct {
        const char* current;
        std::optional<std::string> channel;
        std::optional<std::string> expected;
    } CASES[] = {
        {"4.0", std::nullopt, "4.1"},  // the pre-release is not offered
        {"4.0", "rc", "4.2rc1"},
        {"4.0", "a", "4.2rc1"},
        {"4.1", std::nullopt, std::nullopt},
        {"4.2rc1", "rc", std::nullopt},
        {"3.0", std::nullopt, "4.1"},
    };
    for (const auto& c : CASES) {
        const auto found = newest_release(targets, "Merrowfen", c.current, c.channel);
        // An absent result maps to nullopt, so found and not-found answers compare in one
        // expectation.
        EXPECT_EQ(found ? std::optional(found->version) : std::nullopt, c.expected) << c.current;
        if (found) {
            // The returned path must be the target name that release_target_name builds for the
            // chosen version.
            EXPECT_EQ(found->target_path, release_target_name("Merrowfen", found->version));
        }
    }
}

}  // namespace
}  // namespace merrowfen::tuf
