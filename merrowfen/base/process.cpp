// The platform-neutral half of the output process: lines of standard output through the
// line splitter, the tail of standard error, and waiting. The pipes and the child
// itself are the platform's (process_*.cpp).
#include <utility>

#include "base/child_registry.hpp"
#include "base/error.hpp"
#include "base/process.hpp"

namespace merrowfen::base {

bool OutputProcess::read_more() {
    if (eof_) return false;
    // As large as a pipe's buffer: a fast writer's output comes in few reads.
    char chunk[65536];
    const std::size_t n = read_pipe(Stream::Output, chunk, sizeof chunk);
    if (n > 0) {
        lines_.append(std::string_view(chunk, n));
        return true;
    }
    eof_ = true;
    return false;
}

std::optional<std::string> OutputProcess::next_line(const std::function<void()>& before_waiting) {
    for (;;) {
        if (auto line = lines_.next(eof_)) {
            last_line_cut_ = line->cut;
            return std::move(line->text);
        }
        if (eof_) return std::nullopt;
        if (before_waiting) before_waiting();
        read_more();
    }
}

ChildTimeLimit::ChildTimeLimit(std::chrono::milliseconds limit, std::chrono::milliseconds grace) {
    thread_ = std::thread([this, limit, grace] {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return child_ || ended_; });
        const auto ended = [this] { return ended_; };
        if (ended_ || changed_.wait_for(lock, limit, ended)) return;
        reached_ = true;
        // As a stop of the program would: restic removes its lock, a hook's shell and
        // what it started end together; whatever ignores that is killed.
        children::interrupt_if_running(*child_);
        if (changed_.wait_for(lock, grace, ended)) return;
        children::end_if_running(*child_);
    });
}

ChildTimeLimit::~ChildTimeLimit() {
    ended();
}

void ChildTimeLimit::watch(std::int64_t child) noexcept {
    {
        std::lock_guard lock(mutex_);
        child_ = child;
    }
    changed_.notify_all();
}

void ChildTimeLimit::ended() noexcept {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool ChildTimeLimit::reached() const {
    std::lock_guard lock(mutex_);
    return reached_;
}

void OutputProcess::start_time_limit(std::chrono::milliseconds limit,
                                     std::chrono::milliseconds grace) {
    time_limit_.emplace(limit, grace);
    time_limit_->watch(pid_);
}

void OutputProcess::end_time_limit() noexcept {
    if (time_limit_) time_limit_->ended();
}

bool OutputProcess::time_limit_reached() const {
    return time_limit_ && time_limit_->reached();
}

ExitStatus OutputProcess::wait() {
    if (!status_) {
        while (read_more()) {
        }
        status_ = wait_for_child();
        end_time_limit();
        // The error output is complete only once its reader saw the end of it.
        if (stderr_thread_.joinable()) stderr_thread_.join();
    }
    return *status_;
}

std::vector<std::string> OutputProcess::stderr_tail() const {
    std::lock_guard lock(stderr_mutex_);
    return {stderr_tail_.begin(), stderr_tail_.end()};
}

void OutputProcess::drain_stderr() {
    std::string partial;
    char chunk[4096];
    auto keep = [this](std::string line) {
        if (line.empty()) return;
        std::lock_guard lock(stderr_mutex_);
        stderr_tail_.push_back(std::move(line));
        while (stderr_tail_.size() > stderr_lines_kept_) stderr_tail_.pop_front();
    };
    try {
        for (;;) {
            const std::size_t n = read_pipe(Stream::Error, chunk, sizeof chunk);
            if (n == 0) break;
            for (std::size_t i = 0; i < n; ++i) {
                if (chunk[i] == '\n' || chunk[i] == '\r') {
                    keep(std::exchange(partial, {}));
                } else if (partial.size() <
                           stderr_line_bytes_) {  // a runaway line is cut, not hoarded
                    partial += chunk[i];
                }
            }
        }
    } catch (const std::exception&) {
        // A broken error pipe only shortens the tail; the run is judged by its output.
    }
    keep(std::move(partial));
}

namespace children {

Registry& registry() {
    static Registry instance;
    return instance;
}

void refuse_start_when_stopping(const std::string& program) {
    if (registry().stopping)
        throw Stopping("not starting " + program + ": the program is stopping");
}

void add(std::int64_t id, void* handle, bool group, void* group_job) {
    registry().running[id] = {handle, group, group_job};
}

void remove(std::int64_t id) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.running.erase(id);
    r.changed.notify_all();
}

void interrupt_if_running(std::int64_t id) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (const auto it = r.running.find(id); it != r.running.end()) interrupt_child(id, it->second);
}

void end_if_running(std::int64_t id) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (const auto it = r.running.find(id); it != r.running.end()) end_child(id, it->second);
}

}  // namespace children

bool stopping() {
    auto& r = children::registry();
    std::lock_guard lock(r.mutex);
    return r.stopping;
}

void interrupt_children(std::chrono::milliseconds grace) {
    auto& r = children::registry();
    std::unique_lock lock(r.mutex);
    r.stopping = true;
    for (const auto& [id, child] : r.running) children::interrupt_child(id, child);
    r.changed.wait_for(lock, grace, [&r] { return r.running.empty(); });
    for (const auto& [id, child] : r.running) children::end_child(id, child);
}

}  // namespace merrowfen::base
