// storage.hpp — the client's files on disk: written atomically (a temporary file in
// the same directory whose name does not end in ".json", then rename), and role names
// made safe as flat file names and URL parts. Any thread, one writer per directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/files.hpp"

namespace merrowfen::tuf {

// Percent-encodes everything but A-Z a-z 0-9 - . _ ~ (upper-case hex), as
// urllib.parse.quote(name, safe="") does: "/" too, so "../x" stays inside a directory.
std::string quote_name(const std::string& name);

// quote_name(name) as one file name that stays inside its directory: also "." and
// ".." are encoded ("%2E", "%2E%2E"). Throws FormatError for an empty name.
std::string file_name_for(const std::string& name);

void write_file_atomically(const std::filesystem::path& file, const std::string& bytes);
std::optional<std::string> read_file_if_present(const std::filesystem::path& file);

// A file being written; removed unless committed, then renamed into place.
class PendingFile {
  public:
    explicit PendingFile(const std::filesystem::path& final_path);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    void write(std::string_view bytes);
    void commit();

  private:
    std::filesystem::path final_;
    std::filesystem::path temp_;
    std::optional<base::OwnedFile> file_;
    bool committed_ = false;
};

}  // namespace merrowfen::tuf
