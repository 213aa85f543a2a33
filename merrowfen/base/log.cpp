#include "base/log.hpp"

#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace merrowfen::base::log {
namespace {

// spdlog's own level names are lower case; the records carry DEBUG, INFO, ERROR.
class UpperLevelFlag : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::trace:
                name = "TRACE";
                break;
            case spdlog::level::debug:
                name = "DEBUG";
                break;
            case spdlog::level::info:
                name = "INFO";
                break;
            case spdlog::level::warn:
                name = "WARNING";
                break;
            case spdlog::level::err:
                name = "ERROR";
                break;
            case spdlog::level::critical:
                name = "CRITICAL";
                break;
            default:
                name = "NOTSET";
                break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<UpperLevelFlag>();
    }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
    // One line end on every platform: a failure record's inner lines end in "\n" too,
    // and spdlog's own Windows default ("\r\n") would mix the two in one record.
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local,
                                                                 std::string("\n"));
    formatter->add_flag<UpperLevelFlag>('*').set_pattern("%*:%n:%v");
    return formatter;
}

// A log file that can be opened again under its name while other threads write: the
// new file is opened first and takes over under the sink's lock, so every record goes
// to exactly one of the two and none to a file that failed to open. Opened by the
// program itself rather than by spdlog's fopen(): the log's directory may be someone
// else's, and only a link that root or this program made there is followed.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit LogFileSink(std::filesystem::path file) : name_(std::move(file)), file_(open(name_)) {}

    // Throws FileError when the file cannot be opened; the old one stays.
    void reopen() {
        auto fresh = open(name_);
        std::lock_guard lock(mutex_);
        file_ = std::move(fresh);
    }
    const std::filesystem::path& name() const { return name_; }

  protected:
    // A full or read-only disk must not stop the program, nor flood the console with a
    // failure per record: the first failure is said once on standard error, the records
    // go on there alone, and the first record the file takes again says so in both.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        std::string text(formatted.data(), formatted.size());
        if (failing_) {
            // A record cut off by the failure gets its line ended first.
            text = std::string(cut_off_ ? "\n" : "") + "INFO:main:Logdatei " + utf8_of(name_) +
                   " wird wieder geschrieben.\n" + text;
        }
        std::size_t written = 0;
        const auto problem = file_.write_or_problem(text, written);
        if (problem && !failing_) {
            failing_ = true;
            cut_off_ = written > 0;
            say_on_console("ERROR:main:Logdatei " + utf8_of(name_) +
                           " kann nicht geschrieben werden, ihre Einträge stehen bis dahin nur "
                           "auf der Konsole: " +
                           *problem + "\n");
        } else if (problem) {
            cut_off_ = cut_off_ || written > 0;
        } else if (failing_) {
            failing_ = false;
            cut_off_ = false;
            say_on_console("INFO:main:Logdatei " + utf8_of(name_) + " wird wieder geschrieben.\n");
        }
    }
    // Every record went to the file by a write of its own: nothing is held back.
    void flush_() override {}

  private:
    static OwnedFile open(const std::filesystem::path& name) {
        return OwnedFile::open_to_append(name, "the log file");
    }

    // Straight to standard error, not through the loggers: this sink's lock is held.
    static void say_on_console(const std::string& line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }

    std::filesystem::path name_;
    OwnedFile file_;
    bool failing_ = false;  // guarded by the sink's lock, as file_ is
    bool cut_off_ = false;  // the file ends in part of a record
};

// The sinks every channel writes to; guarded so a channel first used on a worker
// thread gets the same sinks as the others.
std::mutex sinks_mutex;
std::vector<spdlog::sink_ptr>& sinks() {
    static std::vector<spdlog::sink_ptr> list;
    return list;
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Info:
            return spdlog::level::info;
        case Level::Error:
            return spdlog::level::err;
    }
    return spdlog::level::debug;
}

void set_sinks(std::vector<spdlog::sink_ptr> list) {
    std::lock_guard lock(sinks_mutex);
    for (auto& sink : list) sink->set_formatter(make_formatter());
    sinks() = std::move(list);
    spdlog::apply_all(
        [](const std::shared_ptr<spdlog::logger>& logger) { logger->sinks() = sinks(); });
}

std::shared_ptr<spdlog::logger> logger(const char* name) {
    if (auto existing = spdlog::get(name)) return existing;
    std::lock_guard lock(sinks_mutex);
    if (auto existing = spdlog::get(name)) return existing;
    if (sinks().empty()) {
        auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        console->set_formatter(make_formatter());
        sinks().push_back(console);
    }
    auto created = std::make_shared<spdlog::logger>(name, sinks().begin(), sinks().end());
    created->set_level(spdlog::level::debug);
    // A record is on disk as soon as it is written: the process may end by _Exit.
    created->flush_on(spdlog::level::debug);
    spdlog::register_logger(created);
    return created;
}

}  // namespace

bool first_report(std::string_view key) {
    static std::mutex mutex;
    static std::set<std::string, std::less<>> reported;
    std::lock_guard lock(mutex);
    return reported.emplace(key).second;
}

void Channel::debug(std::string_view message) const {
    logger(name_)->debug(message);
}
void Channel::info(std::string_view message) const {
    logger(name_)->info(message);
}
void Channel::error(std::string_view message) const {
    logger(name_)->error(message);
}

void Channel::failure(std::string_view message, const std::exception& e) const {
    logger(name_)->error("{}\n{}", message, describe_failure(e));
}

void setup_console() {
    auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    console->set_level(spdlog::level::debug);
    set_sinks({console});
}

void add_file_sink(const std::filesystem::path& file, Level level) {
    auto sink = std::make_shared<LogFileSink>(file);
    sink->set_level(to_spdlog(level));
    std::vector<spdlog::sink_ptr> list;
    {
        std::lock_guard lock(sinks_mutex);
        list = sinks();
    }
    list.push_back(sink);
    set_sinks(std::move(list));
}

void reopen_files() {
    std::vector<spdlog::sink_ptr> list;
    {
        std::lock_guard lock(sinks_mutex);
        list = sinks();
    }
    for (const auto& sink : list) {
        auto* file = dynamic_cast<LogFileSink*>(sink.get());
        if (!file) continue;
        try {
            file->reopen();
        } catch (const std::exception& e) {
            MAIN.error(
                "Logdatei " + utf8_of(file->name()) +
                " konnte nicht neu geöffnet werden, es geht in der bisherigen weiter: " + e.what());
        }
    }
}

void flush() {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
}

void capture_into(std::ostream& out) {
    set_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(out, true)});
}

}  // namespace merrowfen::base::log
