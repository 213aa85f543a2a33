/*
 * Starts a program with posix_spawn in a process group of its own, with standard input from
 * /dev/null and standard output and error going to per-run files in the temporary directory. Tests
 * then poll those files for text and poll the child for its end. running() reaps the child without
 * blocking and keeps the decoded status in status_. wait_exit reads that status, and the
 * destructor uses it to decide whether it must still kill and reap the group. run_checked combines
 * these into one blocking call.
 */
#include "integration/run_program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "helpers/temp_dir.hpp"

extern char** environ;

namespace merrowfen::test {

namespace fs = std::filesystem;

namespace {

// Numbers the runs in this process 1, 2, 3…; with the pid this keeps file names apart across runs
// and across test processes.
int next_run_number() {
    static int counter = 0;
    return ++counter;
}

// Drops every inherited entry whose name is in add or remove, starts with MERROWFEN_, or names a
// desktop or session bus, then appends add's entries. An added name therefore appears exactly
// once, with the test's value.
std::vector<std::string> environment(const std::map<std::string, std::string>& add,
                                     const std::vector<std::string>& remove) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        // A test names the desktop and the mail and update settings it wants; none leak in.
        bool drop = add.contains(name) || name.rfind("MERROWFEN_", 0) == 0 || name == "DISPLAY" ||
                    name == "WAYLAND_DISPLAY" || name == "DBUS_SESSION_BUS_ADDRESS";
        for (const auto& r : remove) drop = drop || r == name;
        if (!drop) env.push_back(entry);
    }
    for (const auto& [k, v] : add) env.push_back(k + "=" + v);
    return env;
}

// The pointers point into v's strings, so v must outlive the result and stay unchanged; the
// trailing nullptr ends the array as spawn requires.
std::vector<char*> pointers(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// For example, exit code 3 gives 3, and an end by SIGTERM (15) gives -15.
int decode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

}  // namespace

ProgramRun::ProgramRun(std::vector<std::string> argv, const fs::path& workdir,
                       std::map<std::string, std::string> env_add,
                       std::vector<std::string> env_remove, int stdout_fd) {
    const std::string stem =
        "run-" + std::to_string(::getpid()) + "-" + std::to_string(next_run_number());
    out_file_ = fs::temp_directory_path() / (stem + ".out");
    err_file_ = fs::temp_directory_path() / (stem + ".err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // When stdout_fd is given, out_file_ is named but never created by the child.
    if (stdout_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, out_file_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, 2, err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // An empty mask keeps signals blocked in the test process from staying blocked in the child,
    // so SIGTERM from stop() is delivered.
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attr, &empty);
    // Its own process group, so killing it also stops what it started.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    auto env = environment(env_add, env_remove);
    auto argv_p = pointers(argv);
    auto env_p = pointers(env);
    // The p variant looks argv[0] up in PATH, so commands such as pgrep or unshare can be named
    // bare; it returns the error instead of setting errno.
    const int rc =
        ::posix_spawnp(&pid_, argv[0].c_str(), &actions, &attr, argv_p.data(), env_p.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
}

ProgramRun::~ProgramRun() {
    // Only a child not yet reaped is killed, with its whole group (negative pid), and then reaped.
    if (!status_) {
        ::kill(-pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    fs::remove(out_file_, ignored);
    fs::remove(err_file_, ignored);
}

std::string ProgramRun::out() const {
    return read_file(out_file_);
}
std::string ProgramRun::err() const {
    return read_file(err_file_);
}

namespace {

// Rereads the whole file every 20 ms; text already present returns true even after the deadline.
bool wait_for_text(const fs::path& file, const std::string& needle, std::chrono::seconds timeout,
                   int times) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (count(read_file(file), needle) < times) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

}  // namespace

bool ProgramRun::wait_for_out(const std::string& needle, std::chrono::seconds timeout, int times) {
    return wait_for_text(out_file_, needle, timeout, times);
}

bool ProgramRun::wait_for_err(const std::string& needle, std::chrono::seconds timeout, int times) {
    return wait_for_text(err_file_, needle, timeout, times);
}

void ProgramRun::send(int signal_number) {
    ::kill(pid_, signal_number);
}

bool ProgramRun::running() {
    if (status_) return false;
    int status = 0;
    // WNOHANG returns the pid only once the child has ended; the status is cached because the pid
    // cannot be waited on twice.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = decode(status);
        if (kill_group_) ::kill(-pid_, SIGKILL);  // what it left behind
        return false;
    }
    return true;
}

std::optional<int> ProgramRun::wait_exit(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // On timeout the child is left running, not killed.
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
    return status_;
}

std::string merrowfen_binary() {
    return MERROWFEN_BINARY;
}

int count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string run_checked(const std::vector<std::string>& argv,
                        const std::map<std::string, std::string>& env_add) {
    TempDir dir;
    ProgramRun run(argv, dir.path(), env_add);
    // A timeout gives nullopt, which also fails the comparison with 0 and throws.
    const auto status = run.wait_exit(300s);
    if (status != 0) throw std::runtime_error(argv[0] + " failed: " + run.out() + run.err());
    return run.out();
}

}  // namespace merrowfen::test
