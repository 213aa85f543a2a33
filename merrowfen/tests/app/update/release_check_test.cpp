// A release copied over the installation writes nowhere else: not through a link the
// installation holds (the .deb's tool links to /usr/bin/restic), not by a link of its own.
#include "app/update/release_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "helpers/temp_dir.hpp"

namespace merrowfen::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(CheckReleaseStaysInside, LinksOutOfTheInstallationAreRefused) {
    const struct {
        const char* name;
        // Links made before the check: in the installation (dst) and in the release (src),
        // each "path -> target", the target relative to the test's directory when it
        // begins with "@".
        std::vector<std::pair<const char*, const char*>> dst_links;
        std::vector<std::pair<const char*, const char*>> src_links;
        const char* refused;  // a part of the message, or nullptr when the release is fine
    } CASES[] = {
        {"plain release", {}, {}, nullptr},
        {"the tool linked to the system's restic",
         {{"merrowfen_linux_64", "@outside/restic"}},
         {},
         "merrowfen_linux_64 would be written through the link"},
        {"a directory linked elsewhere",
         {{"lib", "@outside"}},
         {},
         "entry lib would be written through the link"},
        {"a link inside the installation", {{"lib", "lib64"}}, {}, nullptr},
        {"the release's own link out",
         {},
         {{"main", "/etc/shadow"}},
         "main is a link to /etc/shadow"},
        {"the release's own link up", {}, {{"doc", "../../outside"}}, "doc is a link to"},
        {"the release's own link within", {}, {{"doc", "lib/x.so"}}, nullptr},
    };
    for (const auto& c : CASES) {
        test::TempDir dir;
        const fs::path src = dir / "release";
        const fs::path dst = dir / "opt/Merrowfen";
        fs::create_directories(dst / "lib64");
        fs::create_directories(dir / "outside");
        test::write_file(dir / "outside/restic", "restic");
        for (const char* file : {"main", "merrowfen_linux_64", "lib/x.so"})
            test::write_file(src / file, "new");
        auto target = [&](const char* t) { return t[0] == '@' ? dir / (t + 1) : fs::path(t); };
        for (const auto& [path, to] : c.dst_links) fs::create_symlink(target(to), dst / path);
        for (const auto& [path, to] : c.src_links) {
            fs::remove(src / path);
            fs::create_symlink(target(to), src / path);
        }
        if (!c.refused) {
            EXPECT_NO_THROW(check_release_stays_inside(src, dst)) << c.name;
            continue;
        }
        try {
            check_release_stays_inside(src, dst);
            ADD_FAILURE() << c.name << ": not refused";
        } catch (const base::FileError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.refused)) << c.name;
            EXPECT_THAT(e.what(), HasSubstr("outside the installation directory")) << c.name;
        }
        EXPECT_EQ(test::read_file(dir / "outside/restic"), "restic") << c.name;
    }
}

}  // namespace
}  // namespace merrowfen::app
