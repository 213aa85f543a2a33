// console_log.hpp — the console output of a program that has no console to show it (a
// Windows service, a program started hidden at log-on): everything written to standard
// output and standard error goes into one file, rotated by size. The rotation is plain
// file work and runs anywhere; the redirection of the standard handles is Windows only
// (console_log_win32.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "base/files.hpp"

namespace merrowfen::base {

// Appends to `file`; a write that would take it past `max_bytes` first moves it to
// "file.1" (an older "file.1" to "file.2", and so on), the oldest of `kept` moved files
// dropped. A single write longer than `max_bytes` goes whole into a fresh file. One
// thread at a time. Throws FileError when the file cannot be opened.
class RotatingFile {
  public:
    RotatingFile(std::filesystem::path file, std::uintmax_t max_bytes, int kept);
    void write(std::string_view bytes);

  private:
    void rotate();
    std::filesystem::path file_;
    std::uintmax_t max_bytes_;
    int kept_;
    std::uintmax_t size_ = 0;
    std::optional<OwnedFile> out_;
};

// The moved file number `n` (1 is the newest): "merrowfen-console.log.1".
std::filesystem::path rotated_name(const std::filesystem::path& file, int n);

inline constexpr std::uintmax_t CONSOLE_LOG_MAX_BYTES = std::uintmax_t{10} * 1024 * 1024;
inline constexpr int CONSOLE_LOG_KEPT = 5;

// Windows only. From now on standard output and standard error of this process (the C
// library's and the system's handles, so children that inherit them too) go into
// `file` through a pipe that a thread of its own drains into a RotatingFile; when
// `also_to` says so, every byte is written to the standard output the process had
// before as well (a program started by hand from a console). Ended by finish(), which
// closes the pipe and waits a short while for the rest to be written; any thread, the
// first call does it and later ones return at once.
class ConsoleLog {
  public:
    enum class Echo { None, ToPreviousOutput };
    ConsoleLog(const std::filesystem::path& file, Echo echo);
    ~ConsoleLog();
    ConsoleLog(const ConsoleLog&) = delete;
    ConsoleLog& operator=(const ConsoleLog&) = delete;
    void finish();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace merrowfen::base
