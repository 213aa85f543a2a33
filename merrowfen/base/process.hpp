// process.hpp — child processes started from an argument list (never a shell), with
// the parent's environment plus an overlay for that child only. Every child is reaped;
// no descriptor of ours leaks into it. Each object belongs to one thread;
// interrupt_children() may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/line_splitter.hpp"

namespace merrowfen::base {

struct ProcessSpec {
    std::vector<std::string> argv;               // argv[0] is a path, never a shell string
    std::map<std::string, std::string> env_add;  // overlaid on the inherited environment
    std::vector<std::string> env_remove{};       // inherited variables the child must not see
    // The longest line of standard error an OutputProcess keeps; the rest of a longer
    // line is dropped rather than hoarded.
    std::size_t stderr_line_bytes = 4096;
    // An OutputProcess's child that runs longer is interrupted as a stop of the program
    // interrupts it (SIGINT, Ctrl-Break), and ended `time_limit_grace` later if it still
    // runs; OutputProcess::time_limit_reached() tells. None: no limit.
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt;
    std::chrono::milliseconds time_limit_grace = std::chrono::seconds(30);
    // The child leads a process group of its own, and an interruption or an end reaches
    // the whole group, so what a shell started ends with it (Windows: every tracked child
    // has a group of its own anyway; the end goes to a job of the child and what it
    // starts). For children that never read the terminal.
    bool own_process_group = false;
};

// Exit status as a whole number: the exit code, or minus the signal's number for a
// child ended by a signal.
using ExitStatus = int;

// Runs the child with the program's own standard streams and waits for it. Its time
// limit (ProcessSpec::time_limit) is kept as an OutputProcess keeps it; whether it ran out
// goes to `time_limit_reached` when given. Throws ProcessError when it cannot be started.
ExitStatus run_with_inherited_streams(const ProcessSpec& spec, bool* time_limit_reached = nullptr);

// One child's time limit, watched on a thread of its own: once it runs out the child is
// interrupted as a stop of the program interrupts it, and ended `grace` later if it
// still runs. Made before the child starts, so a thread that cannot be made leaves no
// child behind; the limit counts from watch(). Belongs to the thread that starts the child.
class ChildTimeLimit {
  public:
    ChildTimeLimit(std::chrono::milliseconds limit, std::chrono::milliseconds grace);
    ~ChildTimeLimit();  // as ended()
    ChildTimeLimit(const ChildTimeLimit&) = delete;
    ChildTimeLimit& operator=(const ChildTimeLimit&) = delete;

    void watch(std::int64_t child) noexcept;
    // The child was reaped: nothing is sent to its id any more.
    void ended() noexcept;
    bool reached() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::int64_t> child_;
    bool ended_ = false;
    bool reached_ = false;
    std::thread thread_;
};

// A child whose standard output is read line by line (a line ends at LF, CR LF or a
// lone CR; a last line without an end still counts) and whose standard error is
// drained on a thread of its own, so the child never blocks on it.
class OutputProcess {
  public:
    // Throws ProcessError when the child cannot be started.
    explicit OutputProcess(const ProcessSpec& spec, std::size_t stderr_lines_kept = 20);
    ~OutputProcess();  // closes the pipes and waits for the child
    OutputProcess(const OutputProcess&) = delete;
    OutputProcess& operator=(const OutputProcess&) = delete;

    // The next line of standard output without its end, or nothing once the output ended.
    // A line longer than MAX_OUTPUT_LINE_LENGTH comes as its start, with last_line_cut().
    // `before_waiting` is called each time no whole line is at hand and the child's output
    // must be waited for (a caller flushes what it has gathered).
    std::optional<std::string> next_line(const std::function<void()>& before_waiting = {});
    bool last_line_cut() const noexcept { return last_line_cut_; }
    // Takes in the rest of standard output (next_line still returns it), then waits for
    // the child. A second call returns the same status at once.
    ExitStatus wait();
    // The last lines the child wrote on standard error; complete after wait().
    std::vector<std::string> stderr_tail() const;
    // True once the child's time limit (ProcessSpec::time_limit) ran out and it was interrupted.
    bool time_limit_reached() const;

  private:
    struct Pipes;  // the platform's pipe ends and child handle (process_*.cpp)
    enum class Stream { Output, Error };
    bool read_more();  // false at the end of the output
    void drain_stderr();
    // Platform parts: the next bytes of a pipe (0 at its end; throws ProcessError), and
    // waiting for the child and releasing it.
    std::size_t read_pipe(Stream stream, char* buffer, std::size_t size);
    ExitStatus wait_for_child();
    // The time limit's watcher, and its end once the child was reaped.
    void start_time_limit(std::chrono::milliseconds limit, std::chrono::milliseconds grace);
    void end_time_limit() noexcept;

    int pid_ = -1;
    std::unique_ptr<Pipes> pipes_;
    LineSplitter lines_;
    bool last_line_cut_ = false;
    bool eof_ = false;
    std::optional<ExitStatus> status_;
    std::size_t stderr_lines_kept_;
    std::size_t stderr_line_bytes_;
    mutable std::mutex stderr_mutex_;
    std::deque<std::string> stderr_tail_;
    std::thread stderr_thread_;
    std::optional<ChildTimeLimit> time_limit_;
};

// Sends SIGINT to every child started here that is still running, waits up to `grace`
// for them to end, then kills the rest. Used when the program stops, so restic can
// remove its repository lock. From then on no child is started: that throws Stopping.
void interrupt_children(std::chrono::milliseconds grace);

// True once interrupt_children() ran: a child that ends now may have been ended by us.
bool stopping();

}  // namespace merrowfen::base

namespace merrowfen::base {

// Starts a program that outlives this one (an installer script): the program's own
// working directory, environment and standard streams, not waited for and not
// interrupted when the program stops. Throws ProcessError when it cannot be started.
void start_detached(const ProcessSpec& spec);

}  // namespace merrowfen::base
