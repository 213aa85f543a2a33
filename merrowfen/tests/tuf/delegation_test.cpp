// Delegated targets roles: search order, terminating roles, cycles, path rules, the
// limit on visited roles, and role names that must be quoted in URLs and file names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "helpers/temp_dir.hpp"
#include "helpers/tuf_repo.hpp"
#include "tuf/updater.hpp"

namespace merrowfen::tuf {
namespace {

namespace fs = std::filesystem;
using test::json;
using ::testing::ElementsAreArray;

// A single "*" matches a one-component path such as "file.txt", so every delegation using it is
// followed.
const json ALL = {{"paths", {"*"}}};
// Never matches "file.txt", which makes a delegation with it get skipped during the lookup.
const json NONE = {{"paths", {"elsewhere/*"}}};

// A repository with a tree of delegations and a client that looks a path up in it.
struct Tree {
    test::TempDir dir;
    // Holds the signed bodies, keys and in-memory server that lookup publishes and then fetches
    // from.
    test::TestRepo repo;

    // Publishes everything, refreshes, then looks `path` up; returns the delegated
    // roles requested during the lookup, in order.
    std::vector<std::string> lookup(const std::string& path,
                                    std::optional<TargetFile>* found = nullptr) {
        // Publishing happens here, after the test has built its delegations, so the signed
        // metadata contains them.
        repo.publish_all();
        store_trusted_root(dir / "m", repo.server.files.at("metadata/1.root.json"));
        Updater client(
            {dir / "m", "https://repo.test/metadata/", dir / "t", "https://repo.test/targets/"},
            repo.server);
        client.refresh();
        // Clearing after refresh leaves only the requests made by get_target_info, that is, the
        // delegated roles.
        repo.server.clear_requests();
        auto result = client.get_target_info(path);
        if (found) *found = result;
        std::vector<std::string> roles;
        // Strips the "metadata/1." prefix, so "metadata/1.A.json" becomes "A.json"; every
        // delegated role is expected at version 1.
        for (const auto& r : repo.server.requests)
            roles.push_back(r.substr(std::string("metadata/1.").size()));
        return roles;
    }
    // Returns the role's body by reference so delegations and targets can be added before
    // publishing; at() throws if the role was never delegated.
    json& role(const std::string& name) { return repo.delegated.at(name); }
};

// Tests that loop over cases build their own Tree per case and leave the fixture's members unused.
struct DelegationTest : ::testing::Test, Tree {};

TEST_F(DelegationTest, SearchOrderIsPreOrderDepthFirstInListedOrder) {
    const struct {
        const char* name;
        std::function<void(Tree&)> build;
        std::vector<std::string> visited;
    } CASES[] = {
        {"A->{C,D}, then B",
         [](Tree& t) {
             t.repo.delegate(t.repo.targets, "A", ALL);
             t.repo.delegate(t.repo.targets, "B", ALL);
             t.repo.delegate(t.role("A"), "C", ALL);
             t.repo.delegate(t.role("A"), "D", ALL);
         },
         {"A.json", "C.json", "D.json", "B.json"}},
        {"A->C->D, then B",
         [](Tree& t) {
             t.repo.delegate(t.repo.targets, "A", ALL);
             t.repo.delegate(t.repo.targets, "B", ALL);
             t.repo.delegate(t.role("A"), "C", ALL);
             t.repo.delegate(t.role("C"), "D", ALL);
         },
         {"A.json", "C.json", "D.json", "B.json"}},
        {"terminating C under A: D and B are skipped",
         [](Tree& t) {
             t.repo.delegate(t.repo.targets, "A", ALL);
             t.repo.delegate(t.repo.targets, "B", ALL);
             // The trailing true marks C as terminating: once C's subtree has been searched
             // without a match, no later role is tried.
             t.repo.delegate(t.role("A"), "C", ALL, true);
             t.repo.delegate(t.role("A"), "D", ALL);
         },
         {"A.json", "C.json"}},
        {"terminating C still searches its own child D",
         [](Tree& t) {
             t.repo.delegate(t.repo.targets, "A", ALL);
             t.repo.delegate(t.repo.targets, "B", ALL);
             t.repo.delegate(t.role("A"), "C", ALL, true);
             t.repo.delegate(t.role("C"), "D", ALL);
         },
         {"A.json", "C.json", "D.json"}},
        {"a cycle D->B is not followed twice",
         [](Tree& t) {
             t.repo.delegate(t.repo.targets, "A", ALL);
             t.repo.delegate(t.role("A"), "B", ALL);
             t.repo.delegate(t.role("B"), "C", ALL);
             t.repo.delegate(t.role("C"), "D", ALL);
             // D names B again; B is already visited, so the search ends after D instead of
             // looping.
             t.repo.delegate(t.role("D"), "B", ALL);
         },
         {"A.json", "B.json", "C.json", "D.json"}},
        {"A and B both delegate to C",
         [](Tree& t) {
             t.repo.delegate(t.repo.targets, "A", ALL);
             t.repo.delegate(t.repo.targets, "B", ALL);
             t.repo.delegate(t.role("A"), "C", ALL);
             // C is reached first through A and is not fetched a second time through B.
             t.repo.delegate(t.role("B"), "C", ALL);
         },
         {"A.json", "C.json", "B.json"}},
        {"A's delegation to C does not match the path",
         [](Tree& t) {
             t.repo.delegate(t.repo.targets, "A", ALL);
             t.repo.delegate(t.repo.targets, "B", ALL);
             // A's delegation to C does not match, so C is reached only through B, after B itself.
             t.repo.delegate(t.role("A"), "C", NONE);
             t.repo.delegate(t.role("B"), "C", ALL);
         },
         {"A.json", "B.json", "C.json"}},
        {"A's own paths do not match: A is never fetched",
         [](Tree& t) {
             t.repo.delegate(t.repo.targets, "A", NONE);
             t.repo.delegate(t.repo.targets, "B", ALL);
         },
         {"B.json"}},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        // A fresh repository per case, so delegations from one case never appear in another.
        Tree t;
        c.build(t);
        EXPECT_THAT(t.lookup("file.txt"), ElementsAreArray(c.visited));
    }
}

TEST_F(DelegationTest, FirstRoleThatHasTheTargetWins) {
    repo.delegate(repo.targets, "A", ALL);
    repo.delegate(repo.targets, "B", ALL);
    repo.add_target(role("A"), "file.txt", "from A");
    // B's content is longer, so the length of the found target shows which role supplied it.
    repo.add_target(role("B"), "file.txt", "from B and longer");
    std::optional<TargetFile> found;
    EXPECT_THAT(lookup("file.txt", &found), ElementsAreArray({"A.json"}));
    ASSERT_TRUE(found);
    // Six is the byte length of "from A", confirming the lookup stopped at A.
    EXPECT_EQ(found->length, 6u);
}

TEST_F(DelegationTest, PathHashPrefixes) {
    const std::string digest = sha256_hex("bins/tool");
    // The one-character prefix is chosen to differ from the digest's first hex digit: "1" if the
    // digest starts with '0', otherwise "0".
    repo.delegate(repo.targets, "miss", {{"path_hash_prefixes", {digest[0] == '0' ? "1" : "0"}}});
    // A role matches when any listed prefix matches; with a digest starting "3a" the list is
    // {"ff", "3a"} and the second entry hits.
    repo.delegate(repo.targets, "hit", {{"path_hash_prefixes", {"ff", digest.substr(0, 2)}}});
    repo.add_target(role("hit"), "bins/tool", "tool");
    std::optional<TargetFile> found;
    EXPECT_THAT(lookup("bins/tool", &found), ElementsAreArray({"hit.json"}));
    EXPECT_TRUE(found);
}

TEST_F(DelegationTest, RoleNamesAreQuotedInUrlsAndStayInsideTheMetadataDirectory) {
    for (const char* name : {"?", "#", "/delegatedrole", "../delegatedrole"})
        repo.delegate(repo.targets, name, ALL);
    // ? becomes %3F, # becomes %23 and / becomes %2F; dots are left alone, so "..%2Fdelegatedrole"
    // names a single file, not a parent directory.
    EXPECT_THAT(lookup("file.txt"),
                ElementsAreArray(
                    {"%3F.json", "%23.json", "%2Fdelegatedrole.json", "..%2Fdelegatedrole.json"}));
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir / "m"))
        if (e.path().extension() == ".json") files.push_back(e.path().filename().string());
    // Four top-level roles plus the four delegated ones, all directly inside the metadata
    // directory.
    EXPECT_EQ(files.size(), 8u);
    EXPECT_TRUE(fs::exists(dir / "m" / "..%2Fdelegatedrole.json"));
    // Nothing may be written to the parent of the metadata directory.
    EXPECT_FALSE(fs::exists(dir / "delegatedrole.json"));
}

// A delegated role is stored as "<name>.json" beside the top-level roles; one named
// like them must never replace the trusted root (every later check would fail).
TEST(DelegatedRoleNames, TopLevelNamesAreRefusedAndTheTrustedRootStays) {
    for (const char* name : {"root", "timestamp", "snapshot", "targets"}) {
        Tree tree;
        tree.repo.delegate(tree.repo.targets, name, ALL);
        // The role's body is replaced by the root's body, so the file served under that name looks
        // like a root.
        tree.repo.delegated[name] = tree.repo.root;  // what an attacker would serve
        EXPECT_THROW(tree.lookup("file.txt"), FormatError) << name;
        // The stored root must still be the exact bytes of version 1 after the refused lookup.
        const auto root = read_file_if_present(tree.dir / "m" / "root.json");
        EXPECT_EQ(root, tree.repo.server.files.at("metadata/1.root.json")) << name;
        // And the next check starts from it.
        EXPECT_NO_THROW(Updater({tree.dir / "m", "https://repo.test/metadata/", tree.dir / "t",
                                 "https://repo.test/targets/"},
                                tree.repo.server))
            << name;
    }
}

TEST_F(DelegationTest, TargetPathsOfDotsStayInsideTheTargetDirectory) {
    // The same content under both dot names, so either file, if found, reads "escaped".
    for (const char* path : {"..", "."}) repo.add_target(repo.targets, path, "escaped");
    std::optional<TargetFile> found;
    // Used for its publish, trust and refresh steps and to confirm ".." is listed as a target.
    lookup("..", &found);
    ASSERT_TRUE(found);
    // A second client starts from the metadata the lookup stored on disk.
    Updater client(
        {dir / "m", "https://repo.test/metadata/", dir / "t", "https://repo.test/targets/"},
        repo.server);
    client.refresh();
    for (const std::string path : {"..", "."}) {
        const auto info = client.get_target_info(path);
        ASSERT_TRUE(info) << path;
        const fs::path file = client.download_target(*info, path);
        // Comparing canonical parent directories shows the file sits directly inside the target
        // directory whatever its stored name.
        EXPECT_EQ(fs::canonical(file).parent_path(), fs::canonical(dir / "t")) << path;
        EXPECT_EQ(read_file_if_present(file), "escaped") << path;
    }
}

TEST_F(DelegationTest, SearchStopsAfterTheMaximumOfVisitedRoles) {
    json* parent = &repo.targets;
    // Builds a chain r0 -> r1 -> ... -> r39, each role delegating everything to the next.
    for (int i = 0; i < 40; ++i) {
        const std::string name = "r" + std::to_string(i);
        repo.delegate(*parent, name, ALL);
        parent = &role(name);
    }
    // The target exists only at the end of the chain, beyond the visiting limit, so it must not be
    // found.
    repo.add_target(role("r39"), "file.txt", "deep");
    std::optional<TargetFile> found;
    EXPECT_EQ(lookup("file.txt", &found).size(), 31u);  // top-level targets counts as the 32nd
    EXPECT_FALSE(found);
}

TEST_F(DelegationTest, DelegatedRoleSignedByTheWrongKeyIsRefused) {
    repo.delegate(repo.targets, "A", ALL);
    // The test expects A's metadata, now signed by a different key, to be rejected as not signed
    // by the key its delegation names.
    repo.keys["A"][0] = SigningKey::generate(SigningKey::Type::EcdsaP256);
    EXPECT_THROW(lookup("file.txt"), BadSignature);
    // A rejected role must leave no file in the metadata directory.
    EXPECT_FALSE(fs::exists(dir / "m" / "A.json"));
}

TEST_F(DelegationTest, RoleMissingFromSnapshotIsNotRequested) {
    repo.delegate(repo.targets, "ghost", ALL);
    repo.publish_all();
    // Removing the entry after publish_all and re-signing with publish_top gives a snapshot that
    // does not list the delegated role.
    repo.snapshot["meta"].erase("ghost.json");
    repo.publish_top();
    store_trusted_root(dir / "m", repo.server.files.at("metadata/1.root.json"));
    Updater client(
        {dir / "m", "https://repo.test/metadata/", dir / "t", "https://repo.test/targets/"},
        repo.server);
    client.refresh();
    repo.server.clear_requests();
    // The client refuses with FormatError from the snapshot alone, so no request for ghost.json is
    // made.
    EXPECT_THROW(client.get_target_info("file.txt"), FormatError);
    EXPECT_TRUE(repo.server.requests.empty());
}

}  // namespace
}  // namespace merrowfen::tuf
