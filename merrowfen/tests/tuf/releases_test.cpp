// Releases on top of the client: the newest release is downloaded, verified, unpacked
// and handed to the install routine with the installation directory, or copied over the
// installation where there is no routine; a server that cannot be reached ends the
// check quietly, one that answers wrongly does not.
#include "tuf/releases.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers/temp_dir.hpp"
#include "helpers/tuf_repo.hpp"
#include "tuf/archive.hpp"

namespace merrowfen::tuf {
namespace {

namespace fs = std::filesystem;
using test::json;

// Serves the repository, or fails like a server that is not there.
struct SwitchableFetcher : Fetcher {
    // Referenced, not copied: requests are still recorded on the repository's server.
    test::FakeFetcher& inner;
    bool reachable = true;
    explicit SwitchableFetcher(test::FakeFetcher& f) : inner(f) {}
    long fetch(const std::string& url, std::uint64_t max_length,
               const std::function<void(std::string_view)>& sink) override {
        // The message contains "Couldn't connect", which the unreachable-server test looks for in
        // the check result.
        if (!reachable) throw FetchError(url + ": Couldn't connect to server", 0, true);
        return inner.fetch(url, max_length, sink);
    }
};

struct ReleasesTest : ::testing::Test {
    test::TempDir dir;
    test::TestRepo repo;
    // Declared after repo because members are initialized in declaration order and this one binds
    // to repo.server.
    SwitchableFetcher fetcher{repo.server};
    // Its token goes into every client, so request_stop affects clients made before or after the
    // call.
    std::stop_source stop;

    ReleasesTest() {
        // The release holds the program file and a root.json, both of which must arrive in the
        // installation when copied.
        test::write_file(dir / "release/main", "new main");
        test::write_file(dir / "release/root.json", "{}");
        // The version is taken from this file name: the tests expect "4.1".
        pack_release(dir / "release", dir / "Merrowfen-4.1.tar.gz");
        repo.add_target(repo.targets, "Merrowfen-4.1.tar.gz",
                        test::read_file(dir / "Merrowfen-4.1.tar.gz"),
                        {{"changes", {"eins", "zwei"}}});
        repo.publish_all();
        store_trusted_root(dir / "metadata", repo.server.files.at("metadata/1.root.json"));
        // The existing installation, so tests can tell whether it was overwritten.
        test::write_file(dir / "install/main", "old main");
    }
    // A new client each call; the default version "4.0" makes 4.1 newer, and required makes an
    // unreachable server throw instead of ending the check quietly.
    ReleaseClient client(bool required = false, const std::string& version = "4.0") {
        return ReleaseClient({.app_name = "Merrowfen",
                              .current_version = version,
                              .install_dir = dir / "install",
                              .metadata_dir = dir / "metadata",
                              .metadata_base_url = "https://repo.test/metadata/",
                              .target_dir = dir / "targets",
                              .target_base_url = "https://repo.test/targets/",
                              .refresh_required = required,
                              .stop = stop.get_token()},
                             fetcher);
    }
};

TEST_F(ReleasesTest, RoutineGetsTheUnpackedReleaseAndTheInstallation) {
    auto c = client();
    const UpdateCheck check = c.check_for_update(std::nullopt);
    ASSERT_TRUE(check.release);
    EXPECT_EQ(check.release->version, "4.1");
    EXPECT_EQ(check.release->custom()["changes"], json::parse(R"(["eins", "zwei"])"));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    struct Handed {
        fs::path src_dir, dst_dir;
    };
    std::optional<Handed> seen;
    // Records the two directories it is given and copies nothing.
    const InstallRoutine routine = [&](const fs::path& src, const fs::path& dst) {
        seen = Handed{src, dst};
    };
    c.download_and_apply(
        *check.release, [&](std::uint64_t a, std::uint64_t b) { progress.emplace_back(a, b); },
        routine);
    ASSERT_TRUE(seen);
    // Unpacked into the target directory under the archive name without ".tar.gz".
    EXPECT_EQ(seen->src_dir, dir / "targets/Merrowfen-4.1");
    EXPECT_EQ(seen->dst_dir, dir / "install");
    EXPECT_EQ(test::read_file(seen->src_dir / "main"), "new main");
    EXPECT_EQ(test::read_file(dir / "install/main"), "old main")
        << "the routine installs, not the client";
    ASSERT_FALSE(progress.empty());
    // The last progress report has equal received and total counts.
    EXPECT_EQ(progress.back().first, progress.back().second);
}

TEST_F(ReleasesTest, WithoutARoutineTheReleaseIsCopiedOverTheInstallation) {
    auto c = client();
    const auto check = c.check_for_update(std::nullopt);
    // Empty progress and routine arguments make the client copy the release over the installation
    // itself.
    c.download_and_apply(*check.release, {}, {});
    EXPECT_EQ(test::read_file(dir / "install/main"), "new main");
    // Every file of the release is copied, not only the program.
    EXPECT_EQ(test::read_file(dir / "install/root.json"), "{}");
}

TEST_F(ReleasesTest, UnreachableServerEndsTheCheckQuietlyUnlessRequired) {
    fetcher.reachable = false;
    const UpdateCheck check = client().check_for_update(std::nullopt);
    // An unreachable server gives no release and no exception, just the message in unreachable.
    EXPECT_FALSE(check.release);
    ASSERT_TRUE(check.unreachable);
    EXPECT_THAT(*check.unreachable, ::testing::HasSubstr("Couldn't connect"));
    // With refresh_required the same FetchError reaches the caller.
    EXPECT_THROW(client(true).check_for_update(std::nullopt), FetchError);
}

TEST_F(ReleasesTest, VerificationFailuresAlwaysPropagate) {
    // A timestamp signed by a key the root does not name; unlike a connection failure, this throws
    // even when the refresh is not required.
    repo.keys["timestamp"][0] = SigningKey::generate(SigningKey::Type::Ed25519);
    repo.publish_top();
    EXPECT_THROW(client().check_for_update(std::nullopt), BadSignature);
}

TEST_F(ReleasesTest, TamperedArchiveIsNeverUnpacked) {
    // Under consistent snapshots the archive is served as "targets/<sha256>.<name>".
    auto& served = repo.server.files.at("targets/" +
                                        sha256_hex(test::read_file(dir / "Merrowfen-4.1.tar.gz")) +
                                        ".Merrowfen-4.1.tar.gz");
    // Flipping the lowest bit of one middle byte keeps the length, so only the hash check can
    // catch it.
    served[served.size() / 2] ^= 1;
    auto c = client();
    const auto check = c.check_for_update(std::nullopt);
    bool installed = false;
    const InstallRoutine routine = [&](const fs::path&, const fs::path&) { installed = true; };
    EXPECT_THROW(c.download_and_apply(*check.release, {}, routine), LengthOrHashMismatch);
    EXPECT_FALSE(installed);
    // Verification fails before unpacking, so no release directory appears.
    EXPECT_FALSE(fs::exists(dir / "targets/Merrowfen-4.1"));
}

// A release whose program still reports the old version after the hand-over must not be
// handed over at every check: the next check of the same version reports it instead.
TEST_F(ReleasesTest, AReleaseHandedOverOnceIsNotAppliedAgainByTheSameVersion) {
    int installs = 0;
    const InstallRoutine routine = [&](const fs::path&, const fs::path&) { ++installs; };
    auto first = client();
    // The same client checks and applies, as a running program would.
    first.download_and_apply(*first.check_for_update(std::nullopt).release, {}, routine);
    EXPECT_EQ(installs, 1);

    // A new client at version 4.0 stands for the program after the hand-over still reporting the
    // old version.
    const UpdateCheck again = client().check_for_update(std::nullopt);
    EXPECT_FALSE(again.release);
    ASSERT_TRUE(again.applied_before);
    EXPECT_EQ(again.applied_before->version, "4.1");

    // The record binds only the version that applied it, and only to those very bytes.
    EXPECT_TRUE(client(false, "3.9").check_for_update(std::nullopt).release);
    test::write_file(dir / "release/main", "fixed main");
    pack_release(dir / "release", dir / "fixed.tar.gz");
    // Different bytes under the same target name; the record is bound to the old bytes, so it no
    // longer matches.
    repo.add_target(repo.targets, "Merrowfen-4.1.tar.gz", test::read_file(dir / "fixed.tar.gz"));
    repo.bump(repo.targets);
    repo.bump(repo.snapshot);
    repo.bump(repo.timestamp);
    // Versions are bumped first so the client sees new metadata and the new hashes.
    repo.publish_all();
    const UpdateCheck fixed = client().check_for_update(std::nullopt);
    ASSERT_TRUE(fixed.release);
    EXPECT_FALSE(fixed.applied_before);
}

TEST_F(ReleasesTest, AStopWinsOverTheInstallation) {
    auto c = client();
    const auto check = c.check_for_update(std::nullopt);
    bool installed = false;
    const InstallRoutine routine = [&](const fs::path&, const fs::path&) { installed = true; };
    // The stop is requested before download_and_apply, so it must give up before handing over.
    stop.request_stop();
    EXPECT_THROW(c.download_and_apply(*check.release, {}, routine), base::Stopping);
    EXPECT_FALSE(installed);
    // No applied record is written, so a stopped run is not remembered as applied.
    EXPECT_FALSE(fs::exists(dir / "targets" / APPLIED_RELEASE_FILE));
    EXPECT_EQ(test::read_file(dir / "install/main"), "old main");
}

}  // namespace
}  // namespace merrowfen::tuf
