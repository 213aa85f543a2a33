// The client workflow against an in-memory repository: exact requests, local storage,
// and the attacks a compromised server or mirror can try.
#include "tuf/updater.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "helpers/temp_dir.hpp"
#include "helpers/tuf_repo.hpp"

namespace merrowfen::tuf {
namespace {

namespace fs = std::filesystem;
using test::json;
using ::testing::ElementsAre;

struct UpdaterTest : ::testing::Test {
    test::TempDir dir;
    test::TestRepo repo;

    // Every test starts with version 1 of all roles on the server; tests that change a role must
    // publish it again.
    UpdaterTest() { repo.publish_all(); }

    // Stores the version 1 root as the client's trust anchor; tests that alter the root before
    // this call start from the altered one.
    void trust_initial_root() {
        store_trusted_root(dir / "metadata", repo.server.files.at("metadata/1.root.json"));
    }
    // A new Updater each call, so every refresh starts from what earlier refreshes left on disk.
    Updater updater() {
        return Updater({.metadata_dir = dir / "metadata",
                        .metadata_base_url = "https://repo.test/metadata/",
                        .target_dir = dir / "targets",
                        .target_base_url = "https://repo.test/targets/"},
                       repo.server);
    }
    void refresh() { updater().refresh(); }
    // (file, version) of every *.json directly in the metadata directory.
    std::vector<std::pair<std::string, int>> stored() {
        std::vector<std::pair<std::string, int>> out;
        // Only files directly in the metadata directory are listed.
        for (const auto& entry : fs::directory_iterator(dir / "metadata")) {
            if (entry.path().extension() != ".json") continue;
            const json doc = json::parse(test::read_file(entry.path()));
            out.emplace_back(entry.path().filename().string(), doc["signed"]["version"].get<int>());
        }
        // Sorted so comparisons do not depend on directory iteration order.
        std::sort(out.begin(), out.end());
        return out;
    }
    int stored_version(const std::string& file) {
        for (const auto& [name, version] : stored())
            if (name == file) return version;
        // Zero means the file is absent.
        return 0;
    }
    // The staged change after a first good refresh; the second refresh must throw E.
    template <typename E>
    void expect_second_refresh_throws(const std::function<void()>& change) {
        // The order matters: a good first refresh gives the client trusted versions for the change
        // to roll back against.
        trust_initial_root();
        refresh();
        change();
        // Leaves only the failing refresh's requests recorded.
        repo.server.clear_requests();
        EXPECT_THROW(refresh(), E);
    }
};

TEST_F(UpdaterTest, FreshRefreshMakesExactlyTheseRequestsAndStoresTheExactBytes) {
    trust_initial_root();
    refresh();
    // Root is probed at the next version (2, not present), the timestamp has no version prefix,
    // snapshot and targets are fetched by version.
    EXPECT_THAT(repo.server.requests,
                ElementsAre("metadata/2.root.json", "metadata/timestamp.json",
                            "metadata/1.snapshot.json", "metadata/1.targets.json"));
    using P = std::pair<std::string, int>;
    EXPECT_THAT(stored(), ElementsAre(P{"root.json", 1}, P{"snapshot.json", 1},
                                      P{"targets.json", 1}, P{"timestamp.json", 1}));
    // Stored bytes are the served bytes exactly, not a re-serialized copy.
    EXPECT_EQ(test::read_file(dir / "metadata/snapshot.json"),
              repo.server.files.at("metadata/1.snapshot.json"));

    repo.server.clear_requests();
    refresh();
    // The timestamp is unchanged, so snapshot and targets are not fetched again.
    EXPECT_THAT(repo.server.requests,
                ElementsAre("metadata/2.root.json", "metadata/timestamp.json"));
}

TEST_F(UpdaterTest, NewVersionsAreFetchedAndStored) {
    trust_initial_root();
    refresh();
    repo.add_target(repo.targets, "app-1.0.tar.gz", "release");
    repo.bump(repo.targets);
    repo.bump(repo.snapshot);
    repo.bump(repo.timestamp);
    repo.publish_top();
    repo.server.clear_requests();
    refresh();
    EXPECT_THAT(repo.server.requests,
                ElementsAre("metadata/2.root.json", "metadata/timestamp.json",
                            "metadata/2.snapshot.json", "metadata/2.targets.json"));
    EXPECT_EQ(stored_version("targets.json"), 2);
}

TEST_F(UpdaterTest, InitialRootMustBeSignedByItsOwnKeys) {
    json forged = json::parse(repo.server.files.at("metadata/1.root.json"));
    // The signature covered version 1, so changing the field makes it invalid.
    forged["signed"]["version"] = 2;  // the signature no longer covers it
    EXPECT_THROW(store_trusted_root(dir / "metadata", forged.dump()), BadSignature);
    // A document with no envelope fails as a format error, before any signature check.
    EXPECT_THROW(store_trusted_root(dir / "metadata", "{}"), FormatError);
    // Neither refused root leaves a file behind.
    EXPECT_FALSE(fs::exists(dir / "metadata/root.json"));
}

TEST_F(UpdaterTest, ExpiredRoles) {
    const struct {
        const char* role;
        const char* stored_file;
        int stored_version;  // what is kept: rejected data is not stored
    } CASES[] = {{"timestamp", "timestamp.json", 1},
                 {"snapshot", "snapshot.json", 1},
                 {"targets", "targets.json", 1}};
    // A separate repository and directory per role, so one role's expiry cannot affect the next
    // case.
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.role);
        test::TempDir fresh_dir;
        test::TestRepo r;
        r.publish_all();
        store_trusted_root(fresh_dir / "m", r.server.files.at("metadata/1.root.json"));
        Updater({fresh_dir / "m", "https://repo.test/metadata/", fresh_dir / "t",
                 "https://repo.test/targets/"},
                r.server)
            .refresh();
        json* role = std::string(c.role) == "timestamp"  ? &r.timestamp
                     : std::string(c.role) == "snapshot" ? &r.snapshot
                                                         : &r.targets;
        (*role)["expires"] = test::expires_in(-60);
        // All three roles are bumped so the client fetches new versions down to the expired one.
        for (json* j : {&r.targets, &r.snapshot, &r.timestamp}) r.bump(*j);
        r.publish_top();
        EXPECT_THROW(Updater({fresh_dir / "m", "https://repo.test/metadata/", fresh_dir / "t",
                              "https://repo.test/targets/"},
                             r.server)
                         .refresh(),
                     Expired);
        const json kept = json::parse(test::read_file(fresh_dir / "m" / c.stored_file));
        // The expired version 2 is refused before storing, so version 1 stays.
        EXPECT_EQ(kept["signed"]["version"], c.stored_version);
    }
}

TEST_F(UpdaterTest, UnderSignedRolesAreRefused) {
    for (const char* role : {"timestamp", "snapshot", "targets"}) {
        SCOPED_TRACE(role);
        test::TempDir d;
        test::TestRepo r;
        r.publish_all();
        store_trusted_root(d / "m", r.server.files.at("metadata/1.root.json"));
        // Signed by a key the root does not name for the role.
        r.keys[role][0] = SigningKey::generate(SigningKey::Type::Ed25519);
        // Re-signs the top-level roles with the replaced key.
        r.publish_top();
        EXPECT_THROW(
            Updater({d / "m", "https://repo.test/metadata/", d / "t", "https://repo.test/targets/"},
                    r.server)
                .refresh(),
            BadSignature);
    }
}

TEST_F(UpdaterTest, TimestampRollbackIsRefused) {
    expect_second_refresh_throws<Rollback>([&] {
        // Timestamp and snapshot reach version 2 and are refreshed successfully before the
        // rollback is staged.
        repo.bump(repo.timestamp);
        repo.bump(repo.snapshot);
        repo.publish_top();
        refresh();  // trusted: timestamp 2
        // Serving version 1 again after version 2 was trusted.
        repo.timestamp["version"] = 1;
        repo.publish_top();
    });
    // The refused timestamp does not replace the trusted one.
    EXPECT_EQ(stored_version("timestamp.json"), 2);
}

TEST_F(UpdaterTest, TimestampNamingAnOlderSnapshotIsRefused) {
    expect_second_refresh_throws<Rollback>([&] {
        repo.bump(repo.snapshot);
        repo.bump(repo.timestamp);
        repo.publish_top();
        refresh();  // trusted: snapshot 2
        // The timestamp is bumped to 3 but names snapshot 1 while snapshot 2 is trusted.
        repo.snapshot["version"] = 1;
        repo.bump(repo.timestamp);
        repo.publish_top();
    });
}

TEST_F(UpdaterTest, SnapshotThatDropsOrLowersARoleIsRefused) {
    repo.delegate(repo.targets, "team", {{"paths", {"team/*"}}});
    // Set to 3 before the first publish so the trusted snapshot lists team at version 3.
    repo.delegated["team"]["version"] = 3;
    repo.bump(repo.targets);
    repo.publish_all();
    expect_second_refresh_throws<Rollback>([&] {
        // The new snapshot lists team at 2, lower than the trusted 3.
        repo.delegated["team"]["version"] = 2;
        repo.publish_delegated("team");
        repo.bump(repo.snapshot);
        repo.bump(repo.timestamp);
        repo.publish_top();
    });
}

TEST_F(UpdaterTest, VersionInTheFileMustMatchWhatTheReferrerSays) {
    expect_second_refresh_throws<Rollback>([&] {
        // Served as 2.targets.json and named so by snapshot, but the file says 3.
        repo.targets["version"] = 3;
        repo.publish_top();
        const std::string bytes = repo.server.files.at("metadata/3.targets.json");
        repo.server.files["metadata/2.targets.json"] = bytes;
        repo.snapshot["meta"]["targets.json"] = {{"version", 2},
                                                 {"hashes", {{"sha256", sha256_hex(bytes)}}}};
        repo.bump(repo.snapshot);
        // Signed by hand because publish_top would rewrite the meta entries set here.
        const std::string s = repo.sign(repo.snapshot, "snapshot");
        repo.put_meta("2.snapshot.json", s);
        repo.bump(repo.timestamp);
        repo.timestamp["meta"]["snapshot.json"] = {{"version", 2}};
        repo.put_meta("timestamp.json", repo.sign(repo.timestamp, "timestamp"));
    });
}

TEST_F(UpdaterTest, MixAndMatchIsCaughtByTheHashes) {
    for (const char* victim : {"metadata/1.snapshot.json", "metadata/1.targets.json"}) {
        SCOPED_TRACE(victim);
        test::TempDir d;
        test::TestRepo r;
        r.publish_all();
        store_trusted_root(d / "m", r.server.files.at("metadata/1.root.json"));
        // Validly signed, but not the file the referrer names.
        json other = json::parse(r.server.files.at(victim));
        other["signed"]["expires"] = test::expires_in(86400 * 3);
        r.server.files[victim] = r.sign(
            other["signed"], other["signed"]["_type"] == "snapshot" ? "snapshot" : "targets");
        EXPECT_THROW(
            Updater({d / "m", "https://repo.test/metadata/", d / "t", "https://repo.test/targets/"},
                    r.server)
                .refresh(),
            LengthOrHashMismatch);
    }
}

TEST_F(UpdaterTest, EndlessDataStopsAtEachLimit) {
    trust_initial_root();
    for (const char* name : {"metadata/2.root.json", "metadata/timestamp.json"}) {
        SCOPED_TRACE(name);
        // The named file is served without end; the client must stop at its size limit.
        repo.server.endless = {{name, 1}};
        EXPECT_THROW(refresh(), FetchError);
    }
    repo.server.endless.clear();
    // Without a length in timestamp, the snapshot limit is the client's own.
    repo.publish_root();
    repo.bump(repo.snapshot);
    repo.bump(repo.timestamp);
    // The false argument leaves length and hashes out of the timestamp's snapshot entry.
    repo.publish_top(false);
    repo.server.endless = {{"metadata/2.snapshot.json", 1}};
    EXPECT_THROW(refresh(), FetchError);
}

// 200 kB, well under the size limit of a root, nested far too deep for a recursive
// copy or the canonical writer: refused before any of that runs, for every role.
TEST(DeepMetadata, IsAFormatErrorNotACrash) {
    // 100000 opening and closing brackets inside "signed", about 200 kB in all.
    const std::string deep =
        R"({"signatures":[],"signed":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    for (const std::string file :
         {"2.root.json", "1.snapshot.json", "1.targets.json"}) {  // timestamp: its size limit
        test::TestRepo repo;
        repo.publish_all();
        repo.publish_top(false);  // no hashes: the parser is what meets the bytes
        repo.server.files["metadata/" + file] = deep;
        test::TempDir dir;
        store_trusted_root(dir / "metadata", repo.server.files.at("metadata/1.root.json"));
        Updater client({.metadata_dir = dir / "metadata",
                        .metadata_base_url = "https://repo.test/metadata/",
                        .target_dir = dir / "targets",
                        .target_base_url = "https://repo.test/targets/"},
                       repo.server);
        // Any exception other than FormatError escapes the try, and gtest reports it as a failure.
        try {
            client.refresh();
            ADD_FAILURE() << file << " accepted";
        } catch (const FormatError& e) {
            // The message names the nesting limit, so a failure of another kind is not mistaken
            // for it.
            EXPECT_THAT(e.what(), ::testing::HasSubstr("nests deeper")) << file;
        }
    }
}

TEST_F(UpdaterTest, RootRotationChainWithNewKeys) {
    trust_initial_root();
    auto& root_keys = repo.keys["root"];
    // Two more root keys of other types; each rotation step below moves to the next one.
    root_keys.push_back(SigningKey::generate(SigningKey::Type::EcdsaP256));
    root_keys.push_back(SigningKey::generate(SigningKey::Type::RsaPss));
    // v2: key 1 replaces key 0, signed by both; v3: key 2 replaces key 1, signed by both.
    for (const std::size_t next : {1u, 2u}) {
        // Each step bumps root, drops the previous key and names the new one alone; signing with
        // both keys lets the new root meet the old root's threshold and its own.
        repo.bump(repo.root);
        repo.root["keys"].erase(root_keys[next - 1].id());
        repo.set_role_keys("root", {next});
        repo.put_meta(
            std::to_string(repo.root["version"].get<int>()) + ".root.json",
            test::TestRepo::envelope(repo.root, {&root_keys[next - 1], &root_keys[next]}));
    }
    // The refresh walks versions 2 and 3 and then probes 4, which does not exist.
    refresh();
    EXPECT_EQ(stored_version("root.json"), 3);
    EXPECT_EQ(repo.server.requests.front(), "metadata/2.root.json");
    // Requests 0 to 2 are roots 2, 3 and 4; the probe for 4 finds nothing and the chain ends at 3.
    EXPECT_EQ(repo.server.requests.at(2), "metadata/4.root.json");
}

TEST_F(UpdaterTest, FailedRootRotationLeavesTheTrustedRoot) {
    trust_initial_root();
    const struct {
        const char* name;
        std::function<void()> stage;
    } CASES[] = {
        {"signed by the new key only",
         [&] {
             repo.keys["root"].push_back(SigningKey::generate(SigningKey::Type::Ed25519));
             repo.root["keys"].clear();
             // The new root names only the new key, so the old root's threshold is not met.
             repo.set_role_keys("root", {1});
             for (const char* r : {"timestamp", "snapshot", "targets"}) repo.set_role_keys(r, {0});
             repo.root["version"] = 2;
             repo.put_meta("2.root.json",
                           test::TestRepo::envelope(repo.root, {&repo.keys["root"][1]}));
         }},
        {"signed by the old key only",
         [&] {
             // The root still names the new key from the previous case, so a signature by the old
             // key alone does not meet the new root's own threshold.
             repo.root["version"] = 2;
             repo.put_meta("2.root.json",
                           test::TestRepo::envelope(repo.root, {&repo.keys["root"][0]}));
         }},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        c.stage();
        EXPECT_THROW(refresh(), BadSignature);
        EXPECT_EQ(stored_version("root.json"), 1);
        // Removes the refused root so the next case starts without it.
        repo.server.files.erase("metadata/2.root.json");
    }
    // Root names version 3 but is served as 2.root.json.
    repo.root["version"] = 3;
    repo.put_meta("2.root.json", repo.sign(repo.root, "root"));
    EXPECT_THROW(refresh(), Rollback);
    EXPECT_EQ(stored_version("root.json"), 1);
}

TEST_F(UpdaterTest, ExpiredNewRootIsStoredButTheRefreshFails) {
    trust_initial_root();
    repo.bump(repo.root);
    // Sixty seconds would be too much noise; ten seconds in the past is already expired.
    repo.root["expires"] = test::expires_in(-10);
    repo.publish_root();
    EXPECT_THROW(refresh(), Expired);
    // The expired root is still stored as version 2; expiry fails the refresh only after the root
    // chain is walked.
    EXPECT_EQ(stored_version("root.json"), 2);
}

TEST_F(UpdaterTest, FastForwardRecoveryAfterTimestampAndSnapshotKeyRotation) {
    trust_initial_root();
    // Four rounds take timestamp and snapshot to version 5.
    for (int i = 0; i < 4; ++i) {
        repo.bump(repo.timestamp);
        repo.bump(repo.snapshot);
        repo.publish_top();
        refresh();
    }
    ASSERT_EQ(stored_version("timestamp.json"), 5);
    // New keys for timestamp and snapshot; their versions start again at 1.
    repo.keys["timestamp"][0] = SigningKey::generate(SigningKey::Type::Ed25519);
    repo.keys["snapshot"][0] = SigningKey::generate(SigningKey::Type::Ed25519);
    repo.bump(repo.root);
    repo.set_role_keys("timestamp", {0});
    repo.set_role_keys("snapshot", {0});
    repo.publish_root();
    // Versions start again at 1, lower than the trusted 5.
    repo.timestamp["version"] = 1;
    repo.snapshot["version"] = 1;
    repo.publish_top();
    refresh();
    // The new keys make the client drop the old trusted timestamp and snapshot, so version 1 is
    // accepted.
    EXPECT_EQ(stored_version("timestamp.json"), 1);
    EXPECT_EQ(stored_version("snapshot.json"), 1);
}

TEST_F(UpdaterTest, DuplicateKeysAndSignaturesDoNotMakeAThreshold) {
    trust_initial_root();
    // One timestamp key under three keyids, threshold 3, and three copies of its signature.
    repo.bump(repo.root);
    const json pub = repo.keys["timestamp"][0].public_key();
    // The same public key with an extra field has a different canonical form and so a different
    // key id.
    json extra1 = pub, extra2 = pub;
    extra1["x-note"] = "copy 1";
    extra2["x-note"] = "copy 2";
    const std::string id1 = key_id(extra1), id2 = key_id(extra2);
    repo.root["keys"][id1] = extra1;
    repo.root["keys"][id2] = extra2;
    const std::string id0 = repo.keys["timestamp"][0].id();
    // Three distinct ids and a repeated id0 all belong to one key; a threshold of 3 can only be
    // met by three different keys.
    repo.root["roles"]["timestamp"] = {{"keyids", {id0, id1, id2, id0}}, {"threshold", 3}};
    repo.publish_root();
    repo.bump(repo.timestamp);
    // One signature, reused under each id.
    const std::string sig = repo.keys["timestamp"][0].sign_hex(canonical_json(repo.timestamp));
    const json forged = {{"signed", repo.timestamp},
                         {"signatures",
                          {{{"keyid", id0}, {"sig", sig}},
                           {{"keyid", id1}, {"sig", sig}},
                           {{"keyid", id2}, {"sig", sig}}}}};
    repo.put_meta("timestamp.json", forged.dump());
    EXPECT_THROW(refresh(), BadSignature);

    json twice = forged;
    // Two copies under the same keyid are also refused.
    twice["signatures"] = {{{"keyid", id0}, {"sig", sig}}, {{"keyid", id0}, {"sig", sig}}};
    repo.put_meta("timestamp.json", twice.dump());
    EXPECT_THROW(refresh(), BadSignature);
}

TEST_F(UpdaterTest, RootWhoseSnapshotThresholdCannotBeMetIsStillAcceptedAsRoot) {
    trust_initial_root();
    repo.bump(repo.root);
    // Only one snapshot key exists, so this threshold can never be met.
    repo.root["roles"]["snapshot"]["threshold"] = 2;
    repo.publish_root();
    EXPECT_THROW(refresh(), BadSignature);  // only the snapshot fails
    EXPECT_EQ(stored_version("root.json"), 2);
    // The timestamp still verifies under the new root; the failure comes from the snapshot.
    EXPECT_EQ(stored_version("timestamp.json"), 1);
}

TEST_F(UpdaterTest, RoleNamingAKeyidWithoutAKeyFailsAsABadSignature) {
    trust_initial_root();
    refresh();
    repo.bump(repo.root);
    // A keyid of 64 'a' digits with no entry in the root's keys.
    repo.root["roles"]["timestamp"]["keyids"] = {std::string(64, 'a')};
    repo.publish_root();
    EXPECT_THROW(refresh(), BadSignature);
    // The new root is accepted even though its timestamp role cannot be verified.
    EXPECT_EQ(stored_version("root.json"), 2);
    EXPECT_FALSE(fs::exists(dir / "metadata/timestamp.json")) << "signed by a key that is gone";
}

TEST_F(UpdaterTest, TargetsAreVerifiedStoredUnderTheirNameAndCached) {
    repo.add_target(repo.targets, "releases/app-1.0.tar.gz", "the release bytes");
    repo.publish_top();
    trust_initial_root();
    auto client = updater();
    client.refresh();
    const auto info = client.get_target_info("releases/app-1.0.tar.gz");
    ASSERT_TRUE(info);
    std::vector<std::uint64_t> progress;
    repo.server.clear_requests();
    const fs::path file =
        client.download_target(*info, "releases/app-1.0.tar.gz",
                               [&](std::uint64_t got, std::uint64_t) { progress.push_back(got); });
    EXPECT_EQ(test::read_file(file), "the release bytes");
    // The stored name quotes "/" as %2F, so the file sits directly in the target directory.
    EXPECT_EQ(file, dir / "targets" / "releases%2Fapp-1.0.tar.gz");
    EXPECT_THAT(
        repo.server.requests,
        ElementsAre("targets/releases/" + sha256_hex("the release bytes") + ".app-1.0.tar.gz"));
    // 17 is the byte length of "the release bytes".
    EXPECT_EQ(progress.back(), 17u);

    repo.server.clear_requests();
    EXPECT_EQ(client.download_target(*info, "releases/app-1.0.tar.gz"), file);
    // A second download of the same target returns the stored file without a request.
    EXPECT_TRUE(repo.server.requests.empty());
    // An unlisted path yields an empty optional, not an exception.
    EXPECT_FALSE(client.get_target_info("releases/app-2.0.tar.gz"));
}

TEST_F(UpdaterTest, TamperedTargetsLeaveNothingBehind) {
    repo.add_target(repo.targets, "a.bin", "genuine");
    repo.publish_top();
    trust_initial_root();
    const std::string served = "targets/" + sha256_hex("genuine") + ".a.bin";
    const struct {
        const char* name;
        std::string bytes;
    } CASES[] = {{"other bytes, same length", "GENUINE"},
                 {"shorter", "genu"},
                 {"longer", "genuine and more"}};
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        // Same length, shorter and longer replacements; each must fail and leave the target
        // directory empty, with no partial file.
        repo.server.files[served] = c.bytes;
        auto client = updater();
        client.refresh();
        const auto info = client.get_target_info("a.bin");
        EXPECT_ANY_THROW(client.download_target(*info, "a.bin"));
        EXPECT_FALSE(fs::exists(dir / "targets" / "a.bin"));
        EXPECT_TRUE(fs::is_empty(dir / "targets"));
    }
}

TEST_F(UpdaterTest, UnknownHashAlgorithmFailsWithNothingStored) {
    // Only an md5 hash is listed, which the client cannot check.
    repo.targets["targets"]["odd.bin"] = {{"length", 3}, {"hashes", {{"md5", "00"}}}};
    repo.publish_top();
    trust_initial_root();
    auto client = updater();
    client.refresh();
    EXPECT_THROW(client.download_target(*client.get_target_info("odd.bin"), "odd.bin"),
                 LengthOrHashMismatch);
    EXPECT_FALSE(fs::exists(dir / "targets" / "odd.bin"));
}

TEST_F(UpdaterTest, WithoutConsistentSnapshotsFilesHaveTheirPlainNames) {
    // Without consistent snapshots, snapshot, targets and target files are fetched under plain
    // names.
    repo.root["consistent_snapshot"] = false;
    repo.add_target(repo.targets, "x.txt", "plain");
    // The plain copy is added by hand next to the hash-prefixed one.
    repo.server.files["targets/x.txt"] = "plain";
    repo.publish_root();
    repo.publish_top();
    repo.server.files["metadata/snapshot.json"] = repo.server.files.at("metadata/1.snapshot.json");
    repo.server.files["metadata/targets.json"] = repo.server.files.at("metadata/1.targets.json");
    // Trust is stored after the root change, so the trusted root has consistent_snapshot false.
    trust_initial_root();
    auto client = updater();
    client.refresh();
    client.download_target(*client.get_target_info("x.txt"), "x.txt");
    // The root is still probed by version; everything else uses plain names.
    EXPECT_THAT(repo.server.requests,
                ElementsAre("metadata/2.root.json", "metadata/timestamp.json",
                            "metadata/snapshot.json", "metadata/targets.json", "targets/x.txt"));
}

TEST_F(UpdaterTest, FloatsAndBadExpiryAreRefused) {
    trust_initial_root();
    repo.bump(repo.timestamp);
    json with_float = repo.timestamp;
    // The signatures array is empty, yet the error must be FormatError, so the float is refused
    // before signatures are checked.
    with_float["x-ratio"] = 0.5;  // cannot be signed: canonical JSON has no floats
    repo.put_meta("timestamp.json",
                  json{{"signed", with_float}, {"signatures", json::array()}}.dump());
    EXPECT_THROW(refresh(), FormatError);
    // Fractional seconds in the expiry are refused.
    repo.timestamp["expires"] = "2030-01-01T00:00:00.5Z";
    repo.publish_top();
    EXPECT_THROW(refresh(), FormatError);
    // An offset other than Z is refused as well.
    repo.timestamp["expires"] = "2030-01-01T00:00:00+01:00";
    repo.publish_top();
    EXPECT_THROW(refresh(), FormatError);
}

}  // namespace
}  // namespace merrowfen::tuf
