// error.hpp — the program's failure types: an exception carries its message and
// where it arose, so a failure record can name both. Thread-safe (immutable values).
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/source_location.hpp"

namespace merrowfen::base {

class Error : public std::runtime_error {
  public:
    explicit Error(const std::string& message, source_location where = source_location::current());
    const source_location& where() const noexcept { return where_; }

  private:
    source_location where_;
};

// A key that a step reads is absent. The text names the key, never a value.
class MissingKey : public Error {
  public:
    explicit MissingKey(const std::string& key, source_location where = source_location::current());
    const std::string& key() const noexcept { return key_; }

  private:
    std::string key_;
};

// A value of the configuration or of the installation that cannot be used as it is.
class ConfigError : public Error {
  public:
    using Error::Error;
};

// A system call around a child process failed; the text carries the call and strerror.
class ProcessError : public Error {
  public:
    ProcessError(const std::string& what_was_tried, int errno_value,
                 source_location where = source_location::current());
    using Error::Error;
};

// The program is stopping and the work in hand was cut short on purpose: the end of a
// run, not its failure.
class Stopping : public Error {
  public:
    using Error::Error;
};

// A file could not be read or written; the text names the path and the reason.
class FileError : public Error {
  public:
    using Error::Error;
};

// A file could not be written because its file system takes nothing now: it is full
// (or the quota is used up) or read-only. That may pass without a restart, so a caller
// can report it once and try again later. `file()` is the file that was to be written
// (for a file replaced whole, its final name, not the temporary one).
class FileSystemRefused : public FileError {
  public:
    FileSystemRefused(const std::string& message, std::filesystem::path file,
                      source_location where = source_location::current());
    const std::filesystem::path& file() const noexcept { return file_; }

  private:
    std::filesystem::path file_;
};

// The multi-line description of a failure for the log: the exception's type, its text
// and, for our own failures, the source position where it arose.
std::string describe_failure(const std::exception& e);

}  // namespace merrowfen::base
