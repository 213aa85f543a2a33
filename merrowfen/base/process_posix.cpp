// POSIX side of the child-process wrapper: posix_spawn with a clean signal mask,
// close-on-exec pipes and closefrom, so a child sees only its three standard streams.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/child_registry.hpp"
#include "base/error.hpp"
#include "base/fd_posix.hpp"
#include "base/process.hpp"

extern char** environ;

namespace merrowfen::base {
namespace {

struct Pipe {
    Fd read;
    Fd write;
};

Pipe make_pipe(const std::string& program) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw ProcessError("pipe2() for " + program, errno);
    return {Fd(fds[0]), Fd(fds[1])};
}

class SpawnActions {
  public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
  public:
    explicit SpawnAttributes(bool own_process_group) {
        posix_spawnattr_init(&attr_);
        // Our threads block SIGINT/SIGTERM to take them on a watcher thread; the child
        // must not inherit that, or it could not be stopped.
        sigset_t empty;
        sigemptyset(&empty);
        posix_spawnattr_setsigmask(&attr_, &empty);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr_, &defaults);
        auto flags = static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        if (own_process_group) {
            posix_spawnattr_setpgroup(&attr_, 0);
            flags = static_cast<short>(flags | POSIX_SPAWN_SETPGROUP);
        }
        posix_spawnattr_setflags(&attr_, flags);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attr_; }

  private:
    posix_spawnattr_t attr_;
};

std::vector<std::string> child_environment(const ProcessSpec& spec) {
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::string name(text.substr(0, text.find('=')));
        const bool removed = std::find(spec.env_remove.begin(), spec.env_remove.end(), name) !=
                             spec.env_remove.end();
        if (!removed && !spec.env_add.contains(name)) env.emplace_back(text);
    }
    for (const auto& [name, value] : spec.env_add) env.push_back(name + "=" + value);
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// A tracked child is one of ours until reaped: interrupted when the program stops.
enum class Tracking { Tracked, Untracked };

pid_t spawn(const ProcessSpec& spec, SpawnActions& actions, Tracking tracking = Tracking::Tracked) {
    if (spec.argv.empty()) throw ProcessError("empty argument list for a child process");
    posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
    SpawnAttributes attributes(spec.own_process_group);
    std::vector<std::string> argv = spec.argv;
    std::vector<std::string> env = child_environment(spec);
    auto argv_ptrs = pointers(argv);
    auto env_ptrs = pointers(env);
    pid_t pid = -1;
    std::lock_guard lock(children::registry().mutex);
    if (tracking == Tracking::Tracked) children::refuse_start_when_stopping(spec.argv[0]);
    const int rc = ::posix_spawn(&pid, argv[0].c_str(), actions.get(), attributes.get(),
                                 argv_ptrs.data(), env_ptrs.data());
    if (rc != 0) throw ProcessError("could not start " + spec.argv[0], rc);
    if (tracking == Tracking::Tracked) children::add(pid, nullptr, spec.own_process_group);
    return pid;
}

ExitStatus reap(pid_t pid) {
    siginfo_t info{};
    // Wait without reaping first: the pid stays ours until it leaves the running set.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) throw ProcessError("waitid() for child " + std::to_string(pid), errno);
    }
    children::remove(pid);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (info.si_code == CLD_EXITED) return info.si_status;
    return -info.si_status;
}

}  // namespace

void start_detached(const ProcessSpec& spec) {
    SpawnActions actions;
    spawn(spec, actions, Tracking::Untracked);
}

ExitStatus run_with_inherited_streams(const ProcessSpec& spec, bool* time_limit_reached) {
    std::optional<ChildTimeLimit> limit;
    if (spec.time_limit) limit.emplace(*spec.time_limit, spec.time_limit_grace);
    SpawnActions actions;
    const int pid = spawn(spec, actions);
    if (limit) limit->watch(pid);
    const ExitStatus status = reap(pid);
    if (limit) limit->ended();
    if (time_limit_reached) *time_limit_reached = limit && limit->reached();
    return status;
}

struct OutputProcess::Pipes {
    Fd out;
    Fd err;
};

OutputProcess::OutputProcess(const ProcessSpec& spec, std::size_t stderr_lines_kept)
    : pipes_(std::make_unique<Pipes>()),
      stderr_lines_kept_(stderr_lines_kept),
      stderr_line_bytes_(spec.stderr_line_bytes) {
    const std::string program = spec.argv.empty() ? "" : spec.argv[0];
    Pipe out = make_pipe(program);
    Pipe err = make_pipe(program);
    SpawnActions actions;
    posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), 1);
    posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), 2);
    pid_ = spawn(spec, actions);
    pipes_->out = std::move(out.read);
    pipes_->err = std::move(err.read);
    try {
        if (spec.time_limit) start_time_limit(*spec.time_limit, spec.time_limit_grace);
        stderr_thread_ = std::thread([this] { drain_stderr(); });
    } catch (...) {
        // No thread for the error output (a thread limit): the child must not be left
        // unreaped. With both pipes closed its next write ends it.
        pipes_.reset();
        try {
            reap(pid_);
        } catch (...) {
        }
        end_time_limit();
        throw;
    }
}

OutputProcess::~OutputProcess() {
    // Closing our end first means a child still writing gets SIGPIPE instead of
    // blocking forever on a full pipe.
    pipes_->out.reset();
    if (!status_) {
        try {
            status_ = reap(pid_);
        } catch (...) {
        }
    }
    end_time_limit();
    if (stderr_thread_.joinable()) stderr_thread_.join();
}
std::size_t OutputProcess::read_pipe(Stream stream, char* buffer, std::size_t size) {
    const int fd = stream == Stream::Output ? pipes_->out.get() : pipes_->err.get();
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR)
            throw ProcessError("read() of the output of child " + std::to_string(pid_), errno);
    }
}

ExitStatus OutputProcess::wait_for_child() {
    return reap(pid_);
}

// A group's leader stays unreaped while it is registered, so its number still names
// the group even when the leader itself already ended.
void children::interrupt_child(std::int64_t id, const Child& child) {
    const auto pid = static_cast<pid_t>(id);
    ::kill(child.group ? -pid : pid, SIGINT);
}

void children::end_child(std::int64_t id, const Child& child) {
    const auto pid = static_cast<pid_t>(id);
    ::kill(child.group ? -pid : pid, SIGKILL);
}

}  // namespace merrowfen::base
