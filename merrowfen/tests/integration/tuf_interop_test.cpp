// Interoperability with an independent TUF implementation, tuf-js (pinned in
// tests/interop/package.json): each side reads the other's repository, and both refuse
// the same tampering.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "helpers/temp_dir.hpp"
#include "integration/run_program.hpp"
#include "integration/test_servers.hpp"

namespace merrowfen::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Holds the Node scripts and their node_modules, used for the script paths and NODE_PATH alike.
const std::string INTEROP = INTEROP_DIR;

struct Outcome {
    // The exit status, or -1000 when the program did not exit within the wait, so a hang differs
    // from any real status.
    int status;
    // Standard output followed by standard error, so a failed assertion shows both.
    std::string err;
};

struct TufInteropTest : ::testing::Test {
    TempDir dir;
    // Both repository makers write here, and the server serves it.
    fs::path repo = dir / "repo";

    Outcome run(std::vector<std::string> argv, std::map<std::string, std::string> env) {
        ProgramRun p(argv, dir.path(), env);
        const auto status = p.wait_exit(120s);
        return {status.value_or(-1000), p.out() + p.err()};
    }
    // The client name picks fresh metadata and target folders below dir, so each call with a new
    // name starts from the trusted root alone.
    Outcome tufjs_download(const HttpsServer& server, const std::string& name,
                           const std::string& client) {
        const fs::path meta = dir / client;
        fs::create_directories(meta);
        fs::create_directories(dir / (client + "-targets"));  // tuf-js wants it to exist
        // Version 1 of root is the client's only trusted metadata. It must reach the newer roles
        // through the server.
        fs::copy_file(repo / "metadata/1.root.json", meta / "root.json",
                      fs::copy_options::overwrite_existing);
        // NODE_EXTRA_CA_CERTS makes node trust the test server's certificate authority.
        return run(
            {"node", INTEROP + "/tufjs_client.mjs", meta.string(), server.base_url() + "metadata/",
             (dir / (client + "-targets")).string(), server.base_url() + "targets/", name},
            {{"NODE_EXTRA_CA_CERTS", server.ca_file().string()},
             {"NODE_PATH", INTEROP + "/node_modules"}});
    }
    // run_checked throws if init fails, so only the download's outcome is returned.
    Outcome merrowfen_download(const HttpsServer& server, const std::string& name,
                               const std::string& client) {
        const fs::path meta = dir / client;
        run_checked({MERROWFEN_TUF_BINARY, "--metadata-dir", meta.string(), "init",
                     (repo / "metadata/1.root.json").string()});
        return run({MERROWFEN_TUF_BINARY, "--metadata-dir", meta.string(), "--metadata-url",
                    server.base_url() + "metadata/", "--target-name", name, "--target-base-url",
                    server.base_url() + "targets/", "--target-dir",
                    (dir / (client + "-targets")).string(), "download"},
                   {{"MERROWFEN_CA_FILE", server.ca_file().string()}});
    }
    // Targets are served as "<sha256>.<name>", so tampering must rewrite that file. The first 64
    // characters of sha256sum's line are the hex digest.
    std::string sha256_of(const std::string& content) {
        write_file(dir / "hash-input", content);
        return run_checked({"sha256sum", (dir / "hash-input").string()}).substr(0, 64);
    }
};

TEST_F(TufInteropTest, TufJsAcceptsOurRepositoryAndRefusesItsTampering) {
    write_file(dir / "settings.json", R"({"REPO_DIR": "repo", "KEYS_DIR": "keys"})");
    write_file(dir / "release", "release from merrowfen-repo");
    run_checked({MERROWFEN_REPO_BINARY, "--settings", (dir / "settings.json").string(), "init"});
    run_checked({MERROWFEN_REPO_BINARY, "--settings", (dir / "settings.json").string(),
                 "add-target", "--path", "Merrowfen-4.1.tar.gz", "--custom",
                 R"({"changes": ["Neu"]})", (dir / "release").string()});
    HttpsServer server(repo);

    const Outcome good = tufjs_download(server, "Merrowfen-4.1.tar.gz", "a");
    ASSERT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(read_file(dir / "a-targets" / "Merrowfen-4.1.tar.gz"), "release from merrowfen-repo");

    const fs::path served =
        repo / "targets" / (sha256_of("release from merrowfen-repo") + ".Merrowfen-4.1.tar.gz");
    // Same length as the original and different only in letter case, so only the hash check can
    // notice.
    write_file(served, "RELEASE FROM MERROWFEN-REPO");
    const Outcome tampered = tufjs_download(server, "Merrowfen-4.1.tar.gz", "b");
    EXPECT_EQ(tampered.status, 1) << tampered.err;
    // The refused target must not be left in the client's folder.
    EXPECT_FALSE(fs::exists(dir / "b-targets" / "Merrowfen-4.1.tar.gz"));

    auto doc = nlohmann::json::parse(read_file(repo / "metadata/timestamp.json"));
    std::string sig = doc["signatures"][0]["sig"];
    // Toggles the second character between '0' and '1', or sets it to '0', so the signature always
    // changes.
    sig[1] = sig[1] == '0' ? '1' : '0';
    doc["signatures"][0]["sig"] = sig;
    write_file(repo / "metadata/timestamp.json", doc.dump());
    // The fresh client "c" must fetch the altered timestamp.json.
    const Outcome forged = tufjs_download(server, "Merrowfen-4.1.tar.gz", "c");
    EXPECT_EQ(forged.status, 1);
    EXPECT_THAT(forged.err, HasSubstr("tuf-js:"));
}

TEST_F(TufInteropTest, WeAcceptATufJsRepositoryAndRefuseItsTampering) {
    write_file(dir / "payload", "made by @tufjs/models");
    run_checked({"node", INTEROP + "/tufjs_repo.mjs", repo.string(), "payload.txt",
                 (dir / "payload").string()},
                {{"NODE_PATH", INTEROP + "/node_modules"}});
    HttpsServer server(repo);

    const Outcome good = merrowfen_download(server, "payload.txt", "a");
    ASSERT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(read_file(dir / "a-targets" / "payload.txt"), "made by @tufjs/models");

    write_file(repo / "targets" / (sha256_of("made by @tufjs/models") + ".payload.txt"),
               "made by @TUFJS/MODELS");
    // Both clients fetch the same tampered file: merrowfen into "b", tuf-js into "c".
    for (const char* client : {"merrowfen", "tufjs"}) {
        SCOPED_TRACE(client);
        const Outcome tampered = std::string(client) == "merrowfen"
                                     ? merrowfen_download(server, "payload.txt", "b")
                                     : tufjs_download(server, "payload.txt", "c");
        EXPECT_EQ(tampered.status, 1) << tampered.err;
    }
    EXPECT_FALSE(fs::exists(dir / "b-targets" / "payload.txt"));
}

}  // namespace
}  // namespace merrowfen::test
