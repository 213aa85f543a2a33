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

}  // namespace merrowfen::test
