/*
 * Starts the test servers as child processes in their own directories and waits until each can
 * take connections. The SMTP, slow HTTP and ping servers are python3 scripts: each writes a ready
 * file holding its port, and the constructor waits for that file and reads the port from it. For
 * nginx the port is bound here instead, and the listening socket is handed over across exec. Where
 * TLS is used, make_test_ca first writes server.pem and server.key into the server's directory,
 * and the servers' command lines point at both.
 */
#include "integration/test_servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace merrowfen::test {

namespace fs = std::filesystem;

// Existence is checked before the deadline, so a file already there returns true even with a zero
// timeout; otherwise it polls every 20 ms and gives up only once the deadline has passed.
bool wait_for_file(const fs::path& file, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!fs::exists(file)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

BoundPort bind_loopback_port(bool inheritable) {
    BoundPort bound;
    // Without SOCK_CLOEXEC the descriptor stays open in programs started later, which is what the
    // HTTPS server needs; otherwise children never get it.
    bound.socket = base::Fd(::socket(AF_INET, SOCK_STREAM | (inheritable ? 0 : SOCK_CLOEXEC), 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The zeroed address has port 0, so bind lets the kernel pick a free port, and getsockname
    // reads back which one it chose.
    if (bound.socket.get() < 0 ||
        ::bind(bound.socket.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(bound.socket.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error(std::string("cannot bind a port on 127.0.0.1: ") +
                                 std::strerror(errno));
    // sin_port is in network byte order, hence ntohs.
    bound.port = ntohs(addr.sin_port);
    return bound;
}

void make_test_ca(const fs::path& dir) {
    run_checked({TEST_HELPERS_DIR "/make_test_ca.sh", dir.string()});
}

SmtpServer::SmtpServer(const std::string& mode) {
    // The CA comes first because the server's command line names the server.pem and server.key it
    // writes.
    make_test_ca(dir.path());
    fs::create_directories(dir / "mail");
    process = std::make_unique<ProgramRun>(
        std::vector<std::string>{"/usr/bin/python3", TEST_HELPERS_DIR "/smtp_server.py", "--cert",
                                 (dir / "server.pem").string(), "--key",
                                 (dir / "server.key").string(), "--user", user, "--password",
                                 password, "--out", (dir / "mail").string(), "--ready",
                                 (dir / "ready").string(), "--mode", mode},
        dir.path());
    if (!wait_for_file(dir / "ready"))
        throw std::runtime_error("the SMTP test server did not start: " + process->err());
    port = std::stoi(read_file(dir / "ready"));  // the port it bound itself
}

SlowServer::SlowServer(const std::string& mode, const std::string& trickle, bool use_tls)
    : tls(use_tls) {
    std::vector<std::string> argv = {"/usr/bin/python3", TEST_HELPERS_DIR "/slow_http_server.py",
                                     "--mode",           mode,
                                     "--trickle",        trickle,
                                     "--ready",          (dir / "ready").string()};
    // Only a TLS server gets a CA and the --cert and --key arguments; a plain one starts without
    // them.
    if (tls) {
        make_test_ca(dir.path());
        argv.insert(argv.end(), {"--cert", (dir / "server.pem").string(), "--key",
                                 (dir / "server.key").string()});
    }
    process = std::make_unique<ProgramRun>(argv, dir.path());
    if (!wait_for_file(dir / "ready"))
        throw std::runtime_error("the slow test server did not start: " + process->err());
    port = std::stoi(read_file(dir / "ready"));
}

HttpsServer::HttpsServer(const fs::path& root) {
    make_test_ca(dir.path());
    // Stays open across exec; once nginx holds it, ours is closed.
    const BoundPort bound = bind_loopback_port(true);
    // Listening begins before nginx starts, so connections made early wait in the backlog of 64
    // instead of being refused.
    if (::listen(bound.socket.get(), 64) != 0)
        throw std::runtime_error(std::string("listen() for nginx: ") + std::strerror(errno));
    port = bound.port;
    const std::string d = dir.path().string();
    write_file(dir / "nginx.conf",
               "daemon off;\nuser root;\nworker_processes 1;\npid " + d +
                   "/nginx.pid;\nerror_log " + d +
                   "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
                   "  log_format requests '$request_uri $status';\n  access_log " +
                   d +
                   "/access.log requests;\n"
                   "  default_type application/octet-stream;\n"
                   "  client_body_temp_path " +
                   d + "/body;\n  proxy_temp_path " + d +
                   "/proxy;\n"
                   "  fastcgi_temp_path " +
                   d + "/fastcgi;\n  uwsgi_temp_path " + d +
                   "/uwsgi;\n"
                   "  scgi_temp_path " +
                   d +
                   "/scgi;\n"
                   "  server {\n    listen 127.0.0.1:" +
                   std::to_string(port) +
                   " ssl;\n"
                   "    ssl_certificate " +
                   d + "/server.pem;\n    ssl_certificate_key " + d +
                   "/server.key;\n"
                   "    location /merrowfen/ { alias " +
                   fs::absolute(root).string() + "/; }\n  }\n}\n");
    process = std::make_unique<ProgramRun>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf"}, dir.path(),
        std::map<std::string, std::string>{{"NGINX", std::to_string(bound.socket.get()) + ";"}});
    // nginx writes nginx.pid as it starts, per the pid line in the config, so that file serves as
    // its ready signal.
    if (!wait_for_file(dir / "nginx.pid"))
        throw std::runtime_error("nginx did not start: " + process->err());
}

std::vector<std::string> HttpsServer::requests() const {
    // Each line is "$request_uri $status", from the requests log_format.
    return lines(read_file(dir / "access.log"));
}

void HttpsServer::clear_requests() const {
    // Truncating the access log lets a later requests() return only the requests made after this
    // call.
    fs::resize_file(dir / "access.log", 0);
}

PingServer::PingServer(int status) {
    process = std::make_unique<ProgramRun>(
        std::vector<std::string>{"/usr/bin/python3", TEST_HELPERS_DIR "/ping_server.py", "--status",
                                 std::to_string(status), "--ready", (dir / "ready").string()},
        dir.path());
    if (!wait_for_file(dir / "ready"))
        throw std::runtime_error("the ping test server did not start: " + process->err());
    port = std::stoi(read_file(dir / "ready"));
}

}  // namespace merrowfen::test
