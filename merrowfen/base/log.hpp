// log.hpp — the process log: one spdlog logger per channel, records written as
// "LEVEL:channel:message" to standard error at DEBUG and, once a level is chosen,
// also to a log file. Thread-safe after setup; setup functions run on the main thread
// before any other thread logs.
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace merrowfen::base::log {

enum class Level { Debug, Info, Error };

class Channel {
  public:
    explicit constexpr Channel(const char* name) : name_(name) {}
    void debug(std::string_view message) const;
    void info(std::string_view message) const;
    void error(std::string_view message) const;
    // An ERROR record: the message, then the failure's description on the lines after it.
    void failure(std::string_view message, const std::exception& e) const;
    const char* name() const noexcept { return name_; }

  private:
    const char* name_;
};

inline constexpr Channel APP{"app"};
inline constexpr Channel ROOT{"root"};
inline constexpr Channel MAIN{"main"};
inline constexpr Channel SCHEDULER{"scheduler"};

// Sets up the console sink on standard error at DEBUG. Call once, first.
void setup_console();

// Adds a file sink at the given level to every channel (existing and future). The file
// is opened as base::OwnedFile::open_to_append opens it: created for its owner only,
// never through a link of someone else's. Throws FileError.
void add_file_sink(const std::filesystem::path& file, Level level);

// Opens every log file again by its name, for log rotation: the records from now on go
// to the file that has the name now, none is lost between the two. A file that cannot
// be opened again keeps the old one and is reported at ERROR. Any thread.
void reopen_files();

// True the first time it is called with `key` in this process, false after that: a
// condition that stays (a damaged file, a release that does not work) is reported at
// ERROR once and then at DEBUG, so it does not bury other failures. Any thread.
bool first_report(std::string_view key);

// Writes everything buffered out; used before the process ends abruptly.
void flush();

// For tests: routes every channel to a stream sink at DEBUG, replacing other sinks.
void capture_into(std::ostream& out);

}  // namespace merrowfen::base::log
