// run_program.hpp — runs a real program (the merrowfen binary, a test server) as a
// child of the test, its output going to files the test can wait on. The child is
// killed and reaped when the object goes.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace merrowfen::test {

using namespace std::chrono_literals;

class ProgramRun {
  public:
    // `stdout_fd`, when given, becomes the child's standard output instead of a file.
    ProgramRun(std::vector<std::string> argv, const std::filesystem::path& workdir,
               std::map<std::string, std::string> env_add = {},
               std::vector<std::string> env_remove = {}, int stdout_fd = -1);
    ~ProgramRun();
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    std::string out() const;
    std::string err() const;
    // Waits until standard output (or error) holds `needle` `times` times; false on timeout.
    bool wait_for_out(const std::string& needle, std::chrono::seconds timeout = 60s, int times = 1);
    bool wait_for_err(const std::string& needle, std::chrono::seconds timeout = 60s, int times = 1);
    void send(int signal_number);
    // The exit status (minus the signal's number for a signal), or nothing on timeout.
    std::optional<int> wait_exit(std::chrono::seconds timeout = 60s);
    bool running();
    // What the program started is left running after it ends (an installer script).
    void leave_group_running() { kill_group_ = false; }
    int process_group() const { return pid_; }

  private:
    bool kill_group_ = true;
    int pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path out_file_;
    std::filesystem::path err_file_;
};

// The merrowfen binary of this build.
std::string merrowfen_binary();

// Counts the occurrences of `needle` in `text`.
int count(const std::string& text, const std::string& needle);

// Lines of `text` in order.
std::vector<std::string> lines(const std::string& text);

// Runs a command to its end; throws unless it exits with 0. Returns its standard output.
std::string run_checked(const std::vector<std::string>& argv,
                        const std::map<std::string, std::string>& env_add = {});

}  // namespace merrowfen::test
