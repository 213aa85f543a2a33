// fake_restic — a stand-in for restic in tests, for what the real tool cannot be made to
// do on demand. Controlled by environment variables:
//   FAKE_RESTIC_RECORD      file: one JSON line per call, {"argv": [...], "env": {...}}
//   FAKE_RESTIC_ECHO_ENV    comma-separated variable names recorded under "env"
//   FAKE_RESTIC_TRANSCRIPT  file whose bytes a "backup" call writes to standard output
//   FAKE_RESTIC_STDERR      text a "backup" call writes to standard error
//   FAKE_RESTIC_SLEEP_MS    pause before the transcript
//   FAKE_RESTIC_WAIT_FOR    file a "backup" call waits for before the transcript
//   FAKE_RESTIC_UNLOCK_SLEEP_MS  pause of an "unlock" call
//   FAKE_RESTIC_EXIT        exit status of a "backup" call
//   FAKE_RESTIC_SIGNAL      signal a "backup" call ends itself with
//   FAKE_RESTIC_FORGET_STDERR, FAKE_RESTIC_FORGET_EXIT  error text and exit status of a
//                           "forget" call (which writes an empty JSON list)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

void record_call(int argc, char** argv) {
    const std::string file = env_or("FAKE_RESTIC_RECORD", "");
    if (file.empty()) return;
    nlohmann::json call = {{"argv", nlohmann::json::array()}, {"env", nlohmann::json::object()}};
    for (int i = 0; i < argc; ++i) call["argv"].push_back(argv[i]);
    std::stringstream names(env_or("FAKE_RESTIC_ECHO_ENV", ""));
    for (std::string name; std::getline(names, name, ',');) {
        const char* value = std::getenv(name.c_str());
        call["env"][name] = value ? nlohmann::json(value) : nlohmann::json();
    }
    // One write with O_APPEND keeps lines of calls running at the same time whole.
    const std::string line = call.dump() + "\n";
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        (void)::write(fd, line.data(), line.size());
        ::close(fd);
    }
}

bool has_word(int argc, char** argv, const char* word) {
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == word) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    record_call(argc, argv);
    if (has_word(argc, argv, "forget")) {
        const std::string text = env_or("FAKE_RESTIC_FORGET_STDERR", "");
        (void)::write(2, text.data(), text.size());
        (void)::write(1, "[]\n", 3);
        return std::atoi(env_or("FAKE_RESTIC_FORGET_EXIT", "0").c_str());
    }
    if (!has_word(argc, argv, "backup")) {
        const int pause = std::atoi(env_or("FAKE_RESTIC_UNLOCK_SLEEP_MS", "0").c_str());
        if (pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        return 0;
    }

    const int pause = std::atoi(env_or("FAKE_RESTIC_SLEEP_MS", "0").c_str());
    if (pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    if (const std::string wait_for = env_or("FAKE_RESTIC_WAIT_FOR", ""); !wait_for.empty()) {
        while (::access(wait_for.c_str(), F_OK) != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string stderr_text = env_or("FAKE_RESTIC_STDERR", "");
    (void)::write(2, stderr_text.data(), stderr_text.size());
    const std::string transcript = env_or("FAKE_RESTIC_TRANSCRIPT", "");
    if (!transcript.empty()) {
        std::ifstream in(transcript, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>()};
        (void)::write(1, bytes.data(), bytes.size());
    }
    if (const int sig = std::atoi(env_or("FAKE_RESTIC_SIGNAL", "0").c_str()); sig > 0) {
        ::signal(sig, SIG_DFL);
        ::raise(sig);
    }
    return std::atoi(env_or("FAKE_RESTIC_EXIT", "0").c_str());
}
