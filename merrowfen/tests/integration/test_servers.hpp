// test_servers.hpp — real peers for the integration tests, each started by the test on
// 127.0.0.1 and stopped with it: a throw-away CA, and the SMTP server with implicit TLS.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "base/fd_posix.hpp"
#include "helpers/temp_dir.hpp"
#include "integration/run_program.hpp"

namespace merrowfen::test {

// Waits until `file` exists; false on timeout.
bool wait_for_file(const std::filesystem::path& file, std::chrono::seconds timeout = 30s);

// A TCP socket on 127.0.0.1 bound to a port the kernel picked. While it is not listening,
// connections to the port are refused; no other test can take the port meanwhile.
struct BoundPort {
    base::Fd socket;
    int port = 0;
};
// `inheritable`: the socket stays open across exec, for a server that takes it over.
BoundPort bind_loopback_port(bool inheritable = false);

// ca.pem, server.pem and server.key for 127.0.0.1 in `dir`.
void make_test_ca(const std::filesystem::path& dir);

struct SmtpServer {
    TempDir dir;
    int port = 0;
    std::string user = "mailer";
    std::string password = "smtp-geheim-42";
    std::unique_ptr<ProgramRun> process;

    // mode: "accept", "reject", "silent" or "drop-quit" (takes the mail, then closes at
    // QUIT without an answer and writes quit_file()). Throws when it does not come up.
    explicit SmtpServer(const std::string& mode = "accept");
    std::filesystem::path ca_file() const { return dir / "ca.pem"; }
    // The installation's settings that send the program's mail here, trusting its CA.
    std::map<std::string, std::string> settings() const {
        return {{"MERROWFEN_SMTP_SERVER", "127.0.0.1:" + std::to_string(port)},
                {"MERROWFEN_SMTP_SENDER", "backup@merrowfen.test"},
                {"MERROWFEN_SMTP_DESTINATION", "admin@merrowfen.test"},
                {"MERROWFEN_SMTP_USERNAME", user},
                {"MERROWFEN_SMTP_PASSWORD", password},
                {"MERROWFEN_CA_FILE", ca_file().string()}};
    }
    std::filesystem::path quit_file() const { return dir / "mail" / "quit"; }
    std::filesystem::path message_file(int n) const {
        return dir / "mail" / (std::to_string(n) + ".json");
    }
};

// nginx serving `root` over HTTPS on 127.0.0.1 under /merrowfen/, every request logged
// as "URI STATUS" so a test can assert exactly what a client asked for. nginx cannot pick
// a port itself, so it takes over a socket bound here (as in its own binary upgrade).
struct HttpsServer {
    TempDir dir;
    int port = 0;
    std::unique_ptr<ProgramRun> process;

    explicit HttpsServer(const std::filesystem::path& root);
    std::filesystem::path ca_file() const { return dir / "ca.pem"; }
    std::string base_url() const {
        return "https://127.0.0.1:" + std::to_string(port) + "/merrowfen/";
    }
    std::vector<std::string> requests() const;  // "URI STATUS", oldest first
    void clear_requests() const;
};

// helpers/slow_http_server.py: answers requests for paths ending in `trickle` slowly
// (mode "trickle-404" or "trickle-200"), every other path with an empty 404; over HTTPS
// with a test CA when `tls`. It binds its own port, so no other test can take it.
struct SlowServer {
    TempDir dir;
    int port = 0;
    bool tls = false;
    std::unique_ptr<ProgramRun> process;

    SlowServer(const std::string& mode, const std::string& trickle, bool tls = false);
    std::filesystem::path ca_file() const { return dir / "ca.pem"; }
    std::string url(const std::string& path) const {
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) +
               "/merrowfen/" + path;
    }
    // Waits until the server has been asked for a path ending in `suffix`.
    bool wait_for_request(const std::string& suffix, std::chrono::seconds timeout = 60s) {
        return process->wait_for_out(suffix + "\n", timeout);
    }
};

// helpers/ping_server.py: a monitoring service answering every request with `status`; each
// request is a line "METHOD PATH BODY" (the body a JSON string) on its output.
struct PingServer {
    TempDir dir;
    int port = 0;
    std::unique_ptr<ProgramRun> process;

    explicit PingServer(int status = 200);
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    std::vector<std::string> requests() const { return lines(process->out()); }
};

}  // namespace merrowfen::test
