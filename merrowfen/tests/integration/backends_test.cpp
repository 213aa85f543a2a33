// One real backup for each remote backend against a real server on 127.0.0.1:
// SFTP through OpenSSH, REST through `rclone serve restic`, and an rclone remote.
#include <pwd.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/backup_fixture.hpp"
#include "integration/restic_repo.hpp"

namespace merrowfen::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct BackendTest : ProgramFixture {
    const std::string password = "backend-geheim-3";
    std::filesystem::path data = dir / "data";
    std::map<std::string, std::string> env = {{"RESTIC_CACHE_DIR", (dir / "cache").string()}};

    BackendTest() {
        install_tool("/usr/bin/restic");
        write_file(data / "wichtig.txt", "Inhalt\n");
    }

    std::map<std::string, std::string> tool_env() {
        auto e = env;
        e["RESTIC_PASSWORD"] = password;
        return e;
    }

    // Backs up `data` into `url` through the real program and checks the snapshot.
    void backup_and_check(const std::string& backend, const std::string& url,
                          Json extra = Json::object()) {
        restic_init(url, tool_env());
        Json record = {{"REPO_NAME", backend},     {"REPO_BACKEND", backend},
                       {"REPO_URL", url},          {"RESTIC_PASSWORD", password},
                       {"RESTIC_PACK_SIZE", "16"}, {"FILES_TO_BACKUP", data.string()},
                       {"EXCLUDE_FILES", ""},      {"BACKUP_INTERVAL", 600}};
        for (auto& [k, v] : extra.items()) record[k] = v;
        write_config(Json{{"LOG_LEVEL", "INFO"}, {"REPOSITORIES", {record}}}.dump());
        auto run = start({}, env);
        ASSERT_TRUE(run->wait_for_err("Konnte Mail nicht senden", 120s))
            << run->out() << run->err();
        EXPECT_EQ(stop(*run), 0);
        EXPECT_THAT(run->out(), HasSubstr("Typ: summary Daten: "));
        const auto snapshots = restic_snapshots(url, tool_env());
        ASSERT_EQ(snapshots.size(), 1u);
        EXPECT_EQ(snapshots[0]["paths"], nlohmann::json::array({data.string()}));
        EXPECT_THAT(restic_ls_latest(url, tool_env()), HasSubstr("wichtig.txt"));
        EXPECT_THAT(run->err(), Not(HasSubstr(password)));
    }
};

TEST_F(BackendTest, SftpThroughOpenSsh) {
    const auto ssh = dir / "ssh";
    std::filesystem::create_directories(ssh);
    run_checked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (ssh / "host_key").string()});
    run_checked(
        {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (ssh / "client_key").string()});
    std::filesystem::copy_file(ssh / "client_key.pub", ssh / "authorized_keys");
    // ssh starts sshd in inetd mode on its own pipe: a real OpenSSH server, and no port
    // that another test could take first.
    write_file(ssh / "sshd_config",
               "HostKey " + (ssh / "host_key").string() + "\nAuthorizedKeysFile " +
                   (ssh / "authorized_keys").string() +
                   "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                   "PermitRootLogin prohibit-password\nStrictModes no\nUsePAM no\n"
                   "Subsystem sftp internal-sftp\nPidFile none\n");
    write_file(ssh / "ssh_config",
               "Host 127.0.0.1\n  ProxyCommand /usr/sbin/sshd -i -e -f " +
                   (ssh / "sshd_config").string() + "\n  IdentityFile " +
                   (ssh / "client_key").string() +
                   "\n  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n"
                   "  BatchMode yes\n  LogLevel ERROR\n");
    // restic runs `ssh` from PATH; this one reads the test's configuration.
    write_file(dir / "bin" / "ssh",
               "#!/bin/sh\nexec /usr/bin/ssh -F " + (ssh / "ssh_config").string() + " \"$@\"\n");
    std::filesystem::permissions(dir / "bin" / "ssh", std::filesystem::perms::owner_all);
    env["PATH"] = (dir / "bin").string() + ":" + std::getenv("PATH");
    std::filesystem::create_directories("/run/sshd");  // sshd's privilege-separation directory

    const std::string user = ::getpwuid(::getuid())->pw_name;
    backup_and_check("SFTP", "sftp:" + user + "@127.0.0.1:" + (dir / "sftp-repo").string());
}

TEST_F(BackendTest, RestThroughRcloneServeRestic) {
    // rclone picks the port itself and names it once it serves.
    ProgramRun server({"rclone", "serve", "restic", "--addr", "127.0.0.1:0", "--user", "sicherung",
                       "--pass", "rest-geheim-9", (dir / "rest-data").string()},
                      dir.path(), {{"RCLONE_CONFIG", (dir / "rclone.conf").string()}});
    const std::string serving = "Serving restic REST API on http://127.0.0.1:";
    ASSERT_TRUE(server.wait_for_err(serving, 30s)) << server.err();
    const std::string log = server.err();
    const int port = std::stoi(log.substr(log.find(serving) + serving.size()));
    // restic 0.14 takes the REST login from the URL; newer ones also read the two
    // variables the program sets from REST_USER and REST_PASSWORD.
    backup_and_check("REST",
                     "rest:http://sicherung:rest-geheim-9@127.0.0.1:" + std::to_string(port) + "/",
                     {{"REST_USER", "sicherung"}, {"REST_PASSWORD", "rest-geheim-9"}});
}

TEST_F(BackendTest, RcloneWithALocalRemote) {
    env["RCLONE_CONFIG"] = (dir / "rclone.conf").string();
    env["RCLONE_CONFIG_TESTLOCAL_TYPE"] = "local";
    backup_and_check("RCLONE", "rclone:testlocal:" + (dir / "rclone-repo").string());
}

}  // namespace
}  // namespace merrowfen::test
