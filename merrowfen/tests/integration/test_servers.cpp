#include "integration/test_servers.hpp"

#include <stdexcept>
#include <thread>

namespace merrowfen::test {

namespace fs = std::filesystem;

bool wait_for_file(const fs::path& file, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!fs::exists(file)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

void make_test_ca(const fs::path& dir) {
    run_checked({TEST_HELPERS_DIR "/make_test_ca.sh", dir.string()});
}

SmtpServer::SmtpServer(const std::string& mode) {
    make_test_ca(dir.path());
    fs::create_directories(dir / "mail");
    port = free_port();
    process = std::make_unique<ProgramRun>(
        std::vector<std::string>{"/usr/bin/python3", TEST_HELPERS_DIR "/smtp_server.py", "--port",
                                 std::to_string(port), "--cert", (dir / "server.pem").string(),
                                 "--key", (dir / "server.key").string(), "--user", user,
                                 "--password", password, "--out", (dir / "mail").string(),
                                 "--ready", (dir / "ready").string(), "--mode", mode},
        dir.path());
    if (!wait_for_file(dir / "ready"))
        throw std::runtime_error("the SMTP test server did not start: " + process->err());
}

SlowServer::SlowServer(const std::string& mode, const std::string& trickle, bool use_tls)
    : tls(use_tls) {
    std::vector<std::string> argv = {"/usr/bin/python3", TEST_HELPERS_DIR "/slow_http_server.py",
                                     "--mode",           mode,
                                     "--trickle",        trickle,
                                     "--ready",          (dir / "ready").string()};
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
    port = free_port();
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
        std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf"}, dir.path());
    if (!wait_for_file(dir / "nginx.pid"))
        throw std::runtime_error("nginx did not start: " + process->err());
}

std::vector<std::string> HttpsServer::requests() const {
    return lines(read_file(dir / "access.log"));
}

void HttpsServer::clear_requests() const {
    fs::resize_file(dir / "access.log", 0);
}

}  // namespace merrowfen::test
