// child_registry.hpp — the children started by the process wrapper that still run, so
// a stop of the program can interrupt them. Shared by both platforms' process files;
// only how one child is interrupted and how it is ended differ (process_*.cpp). Not for
// use outside the wrapper. Any thread; the registry's mutex guards it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace merrowfen::base::children {

// A child stays here until it is reaped, so a signal sent to its id can never reach a
// process that merely reused the number. `handle` is the platform's own (a process
// handle on Windows), kept for ending the child; `group`: the child leads a process
// group of its own, and what is sent to it goes to the whole group.
struct Child {
    void* handle = nullptr;
    bool group = false;
};
struct Registry {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::int64_t, Child> running;
    bool stopping = false;  // once the program stops, no new child is started
};
Registry& registry();

// With registry().mutex held across the start and the add, so a stop either comes
// first (and the start is refused) or sees the child. Throws Stopping when stopping.
void refuse_start_when_stopping(const std::string& program);
void add(std::int64_t id, void* handle, bool group = false);
// Takes the mutex itself; wakes a stop that waits for the children to end.
void remove(std::int64_t id);
// Take the mutex themselves and do nothing once the child left the registry (it is
// being reaped): interrupt or end one child whose time limit ran out.
void interrupt_if_running(std::int64_t id);
void end_if_running(std::int64_t id);

// The platform's part (process_*.cpp): ask one child to end (SIGINT, Ctrl-Break), and
// end it at once. Called with the mutex held.
void interrupt_child(std::int64_t id, const Child& child);
void end_child(std::int64_t id, const Child& child);

}  // namespace merrowfen::base::children
