// Windows side of the console log: a pipe takes the place of the standard handles, both
// the system's (GetStdHandle, which children inherit) and the C library's descriptors 1
// and 2 (printf, spdlog's standard error sink), and a thread writes what comes out of it
// into the rotated file.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "base/console_log.hpp"
#include "base/error.hpp"
#include "base/win32.hpp"

namespace merrowfen::base {

using win32::Handle;

namespace {

constexpr auto FINISH_WAIT = std::chrono::seconds(3);

// A handle of ours the previous output can be written to, when there was one.
Handle previous_output() {
    const HANDLE own = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (!own || own == INVALID_HANDLE_VALUE || ::GetFileType(own) == FILE_TYPE_UNKNOWN) return {};
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS))
        return {};
    return Handle(copy);
}

// The C library's stream (standard output or error, descriptor `fd` 1 or 2) writing into
// `pipe`. A process started without standard handles (a service) has its streams on no
// descriptor at all (-2), and freopen() will not open such a stream (wine's C library
// refuses it): the descriptor is made first and the stream given it.
void point_stream_at(FILE* stream, int fd, HANDLE pipe) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), pipe, ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS))
        throw FileError(win32::error_text("DuplicateHandle() for the console log"));
    const int new_fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(copy), _O_WRONLY | _O_BINARY);
    if (new_fd < 0) {
        ::CloseHandle(copy);
        throw FileError("_open_osfhandle() for the console log failed");
    }
    std::fflush(stream);
    const int dup_result = ::_dup2(new_fd, fd);
    ::_close(new_fd);
    if (dup_result != 0) throw FileError("_dup2() for the console log failed");
    ::_setmode(fd, _O_BINARY);
    if (::_fileno(stream) < 0) stream->_file = fd;  // msvcrt's FILE, as mingw declares it
}

}  // namespace

struct ConsoleLog::State {
    Handle read;
    Handle write;  // the system's standard output and error while the log is on
    Handle echo;
    std::future<void> drained;
    std::atomic<bool> finished{false};
};

ConsoleLog::ConsoleLog(const std::filesystem::path& file, Echo echo)
    : state_(std::make_shared<State>()) {
    auto out = std::make_shared<RotatingFile>(file, CONSOLE_LOG_MAX_BYTES, CONSOLE_LOG_KEPT);
    if (echo == Echo::ToPreviousOutput) state_->echo = previous_output();
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!::CreatePipe(&read, &write, nullptr, 0))
        throw FileError(win32::error_text("CreatePipe() for the console log"));
    state_->read = Handle(read);
    state_->write = Handle(write);
    point_stream_at(stdout, 1, write);
    point_stream_at(stderr, 2, write);
    ::SetStdHandle(STD_OUTPUT_HANDLE, write);
    ::SetStdHandle(STD_ERROR_HANDLE, write);
    // The thread owns what it uses; the object may end first (finish() timed out).
    std::promise<void> done;
    state_->drained = done.get_future();
    std::thread([state = state_, out, done = std::move(done)]() mutable {
        char buffer[8192];
        DWORD n = 0;
        while (::ReadFile(state->read.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) {
            try {
                out->write(std::string_view(buffer, n));
            } catch (const std::exception&) {
                // A file that cannot be written loses these bytes; the program goes on.
            }
            if (state->echo) {
                DWORD written = 0;
                ::WriteFile(state->echo.get(), buffer, n, &written, nullptr);
            }
        }
        done.set_value();
    }).detach();
}

ConsoleLog::~ConsoleLog() {
    finish();
}

// Every write end closed (the streams' descriptors, the system's handles), so the reader
// sees the pipe's end once what is in it has been written.
void ConsoleLog::finish() {
    if (!state_ || state_->finished.exchange(true)) return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::_close(1);
    ::_close(2);
    ::SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
    ::SetStdHandle(STD_ERROR_HANDLE, nullptr);
    state_->write.reset();
    if (state_->drained.valid() &&
        state_->drained.wait_for(FINISH_WAIT) == std::future_status::ready)
        state_->drained.get();
}

}  // namespace merrowfen::base
