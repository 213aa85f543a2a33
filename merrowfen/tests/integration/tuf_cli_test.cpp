// merrowfen-tuf against a repository made by merrowfen-repo and served over HTTPS by
// nginx: the exact requests, downloads, tampering, key rotation and exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "helpers/temp_dir.hpp"
#include "integration/run_program.hpp"
#include "integration/test_servers.hpp"

namespace merrowfen::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Holds one client run's exit status with its stdout and stderr; `client` puts -1000 in `status`
// when the program has not exited within its wait.
struct Result {
    int status;
    std::string out;
    std::string err;
};

// Each test gets a fresh directory, a repository set up by merrowfen-repo, nginx serving it and a
// client metadata directory trusting that repository's version 1 root.
struct TufCliTest : ::testing::Test {
    TempDir dir;
    fs::path repo = dir / "repo";
    std::unique_ptr<HttpsServer> server;

    TufCliTest() {
        write_file(dir / "settings.json", R"({"REPO_DIR": "repo", "KEYS_DIR": "keys"})");
        // The repository must exist before nginx is started on it.
        repo_tool({"init"});
        // The server has to exist before the first `client` call, because `client` reads
        // `server->ca_file()` whenever `trust` is set.
        server = std::make_unique<HttpsServer>(repo);
        // The first root is handed over as a local file, not fetched. Every later refresh starts
        // from version 1, which is why each request list begins with 2.root.json.
        EXPECT_EQ(client({"init", (repo / "metadata/1.root.json").string()}).status, 0);
    }

    void repo_tool(std::vector<std::string> args) {
        // Puts the binary and `--settings` in front of the caller's arguments, so callers pass
        // only the subcommand and its options.
        args.insert(args.begin(),
                    {MERROWFEN_REPO_BINARY, "--settings", (dir / "settings.json").string()});
        run_checked(args);
    }
    // Every call in a test shares dir/client as `--metadata-dir`, so one refresh's state carries
    // over to the next. With `trust` false, MERROWFEN_CA_FILE stays unset, so the server's
    // throw-away CA is not trusted.
    Result client(std::vector<std::string> args, bool trust = true) {
        args.insert(args.begin(),
                    {MERROWFEN_TUF_BINARY, "--metadata-dir", (dir / "client").string()});
        std::map<std::string, std::string> env;
        if (trust) env["MERROWFEN_CA_FILE"] = server->ca_file().string();
        ProgramRun run(args, dir.path(), env);
        const auto status = run.wait_exit(120s);
        return {status.value_or(-1000), run.out(), run.err()};
    }
    // `base_url` ends in "/merrowfen/", so this URL ends in "/", as the client demands.
    std::vector<std::string> metadata_url() {
        return {"--metadata-url", server->base_url() + "metadata/"};
    }
    // Adds one `--target-name` per name, keeping the caller's order, and puts the subcommand last,
    // after all options.
    Result download(const std::vector<std::string>& names) {
        std::vector<std::string> args = metadata_url();
        for (const auto& n : names) args.insert(args.end(), {"--target-name", n});
        args.insert(args.end(), {"--target-base-url", server->base_url() + "targets/",
                                 "--target-dir", (dir / "downloads").string(), "download"});
        return client(args);
    }
    Result refresh() {
        auto args = metadata_url();
        args.push_back("refresh");
        return client(args);
    }
    // Returns the path nginx serves the target from: its sha256 is put before the file name in the
    // same subdirectory. For example, "releases/Merrowfen-4.1.tar.gz" becomes
    // repo/targets/releases/<digest>.Merrowfen-4.1.tar.gz. Tests overwrite that file to tamper
    // with it.
    std::string add_target(const std::string& path, const std::string& content) {
        write_file(dir / "upload", content);
        repo_tool({"add-target", "--path", path, (dir / "upload").string()});
        return (repo / "targets" / fs::path(path).parent_path() /
                (sha256_of(content) + "." + fs::path(path).filename().string()))
            .string();
    }
    static std::string sha256_of(const std::string& content) {
        TempDir d;
        write_file(d / "f", content);
        // sha256sum prints the hex digest first, so the first 64 characters are the digest.
        return run_checked({"sha256sum", (d / "f").string()}).substr(0, 64);
    }
};

// The extra bundle adds a private CA; the system's store stays trusted beside it. Here
// the server's CA stands in for the system store (bound over Debian's bundle in a private
// mount namespace) while MERROWFEN_CA_FILE names an unrelated CA.
TEST_F(TufCliTest, TheExtraCaBundleAddsToTheSystemStore) {
    TempDir other;
    make_test_ca(other.path());
    // Inside the new mount namespace, the server's CA replaces the system bundle. `exec "$@"` then
    // runs the arguments after the script. The "bash" that follows the script becomes $0, so the
    // binary and its options form $@.
    const std::string inside = "mount --bind '" + server->ca_file().string() +
                               "' /etc/ssl/certs/ca-certificates.crt && exec \"$@\"";
    std::vector<std::string> argv = {"unshare",
                                     "--mount",
                                     "--propagation",
                                     "private",
                                     "bash",
                                     "-c",
                                     inside,
                                     "bash",
                                     MERROWFEN_TUF_BINARY,
                                     "--metadata-dir",
                                     (dir / "client").string()};
    for (const auto& a : metadata_url()) argv.push_back(a);
    argv.push_back("refresh");
    // The environment names only the unrelated CA. A zero exit therefore shows that the system
    // store was still consulted.
    ProgramRun run(argv, dir.path(), {{"MERROWFEN_CA_FILE", (other / "ca.pem").string()}});
    EXPECT_EQ(run.wait_exit(120s), 0) << run.err();
}

TEST_F(TufCliTest, FreshRefreshAndRefreshWithNothingNewMakeExactlyTheseRequests) {
    const Result first = refresh();
    ASSERT_EQ(first.status, 0) << first.err;
    // A fresh client probes root 2, where a 404 means there is no newer root, then reads timestamp
    // and the version-prefixed snapshot and targets.
    EXPECT_THAT(server->requests(), ElementsAre("/merrowfen/metadata/2.root.json 404",
                                                "/merrowfen/metadata/timestamp.json 200",
                                                "/merrowfen/metadata/1.snapshot.json 200",
                                                "/merrowfen/metadata/1.targets.json 200"));
    server->clear_requests();
    ASSERT_EQ(refresh().status, 0);
    // The timestamp is unchanged, so snapshot and targets are not asked for again.
    EXPECT_THAT(server->requests(), ElementsAre("/merrowfen/metadata/2.root.json 404",
                                                "/merrowfen/metadata/timestamp.json 200"));
}

TEST_F(TufCliTest, DownloadsVerifiedTargetsOnceAndInOrder) {
    add_target("releases/Merrowfen-4.1.tar.gz", "release bytes");
    add_target("notes.txt", "notes");
    Result r = download({"releases/Merrowfen-4.1.tar.gz", "notes.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The "/" in the target name becomes %2F, so the file lands directly in the target directory.
    EXPECT_EQ(read_file(dir / "downloads" / "releases%2FMerrowfen-4.1.tar.gz"), "release bytes");
    EXPECT_EQ(read_file(dir / "downloads" / "notes.txt"), "notes");
    const auto requests = server->requests();
    ASSERT_GE(requests.size(), 2u);
    // The two targets are the last two requests, in the order they were named.
    EXPECT_EQ(
        requests[requests.size() - 2],
        "/merrowfen/targets/releases/" + sha256_of("release bytes") + ".Merrowfen-4.1.tar.gz 200");
    EXPECT_EQ(requests.back(), "/merrowfen/targets/" + sha256_of("notes") + ".notes.txt 200");

    server->clear_requests();
    ASSERT_EQ(download({"notes.txt"}).status, 0);
    EXPECT_THAT(server->requests(), ElementsAre("/merrowfen/metadata/2.root.json 404",
                                                "/merrowfen/metadata/timestamp.json 200"))
        << "a verified copy is not downloaded again";
}

TEST_F(TufCliTest, TamperedTargetIsRefusedAndNothingIsStored) {
    const std::string served = add_target("app.tar.gz", "genuine release");
    // The length stays the same, so only the sha256 comparison can catch the change.
    write_file(served, "GENUINE RELEASE");  // same length, bytes changed after signing
    const Result r = download({"app.tar.gz"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("download from"));
    EXPECT_THAT(r.err, HasSubstr("does not match its sha256"));
    EXPECT_FALSE(fs::exists(dir / "downloads" / "app.tar.gz"));
}

TEST_F(TufCliTest, TamperedSignatureIsRefused) {
    auto doc = nlohmann::json::parse(read_file(repo / "metadata/timestamp.json"));
    std::string sig = doc["signatures"][0]["sig"];
    // The character swaps between 'a' and 'b', so the signature changes whatever its first
    // character was.
    sig[0] = sig[0] == 'a' ? 'b' : 'a';
    doc["signatures"][0]["sig"] = sig;
    write_file(repo / "metadata/timestamp.json", doc.dump());
    const Result r = refresh();
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("timestamp metadata has 0 valid signature(s), 1 needed"));
}

TEST_F(TufCliTest, EndlessMetadataIsCutAtItsLimit) {
    // 2,000,000 bytes against the 16384-byte limit the error message names for timestamp metadata.
    write_file(repo / "metadata/timestamp.json", std::string(2'000'000, ' '));
    const Result r = refresh();
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("sent more than the 16384 bytes allowed"));
}

TEST_F(TufCliTest, FollowsKeyRotationsOfEveryRole) {
    ASSERT_EQ(refresh().status, 0);
    // Root is rotated last, after the other three roles.
    for (const char* role : {"timestamp", "snapshot", "targets", "root"})
        repo_tool({"rotate-key", role});
    add_target("after-rotation.txt", "still trusted");
    const Result r = download({"after-rotation.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto root = nlohmann::json::parse(read_file(dir / "client/root.json"));
    // Four rotations take the root from version 1 to 5. So each rotation, not only root's own,
    // publishes a new root, and the client followed every one.
    EXPECT_EQ(root["signed"]["version"], 5);
}

TEST_F(TufCliTest, FailuresExitWithOneAndSayWhy) {
    const struct {
        std::vector<std::string> args;
        bool trust;
        const char* says;
    } CASES[] = {
        {{"--metadata-url", "https://127.0.0.1:1/merrowfen/metadata/", "refresh"},
         true,
         "Couldn't connect"},
        {{"--metadata-url", "SERVER", "refresh"}, false, "SSL"},
        {{"--metadata-url", "https://127.0.0.1:1/no-slash", "refresh"},
         true,
         "must end with \"/\""},
        {{"refresh", "--metadata-url", "https://127.0.0.1:1/x/"}, true, "--metadata-url"},
        {{"--metadata-url", "SERVER", "--bogus", "refresh"}, true, "bogus"},
        {{"--metadata-url", "SERVER"}, true, "subcommand"},
        {{"--metadata-url", "SERVER", "--target-name", "missing.txt", "--target-base-url",
          "TARGETS", "--target-dir", "D", "download"},
         true,
         "no target missing.txt"},
    };
    // Each case is copied, because CASES is const and the placeholders SERVER, TARGETS and D are
    // replaced in place with this test's server URLs and download directory.
    for (auto c : CASES) {
        for (auto& a : c.args) {
            if (a == "SERVER") a = server->base_url() + "metadata/";
            if (a == "TARGETS") a = server->base_url() + "targets/";
            if (a == "D") a = (dir / "downloads").string();
        }
        const Result r = client(c.args, c.trust);
        EXPECT_EQ(r.status, 1) << c.says;
        EXPECT_THAT(r.err, HasSubstr(c.says)) << r.err;
    }
}

}  // namespace
}  // namespace merrowfen::test
