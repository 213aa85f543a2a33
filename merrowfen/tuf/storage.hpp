// storage.hpp — the client's files on disk: role names made safe as flat file names and
// URL parts, and files read back. They are written by base::write_file_atomically and
// base::PendingFile (a temporary name that never ends in ".json", then a rename). Any
// thread, one writer per directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace merrowfen::tuf {

// Percent-encodes everything but A-Z a-z 0-9 - . _ ~ (upper-case hex), as
// urllib.parse.quote(name, safe="") does: "/" too, so "../x" stays inside a directory.
std::string quote_name(const std::string& name);

// quote_name(name) as one file name that stays inside its directory: also "." and
// ".." are encoded ("%2E", "%2E%2E"). Throws FormatError for an empty name.
std::string file_name_for(const std::string& name);

std::optional<std::string> read_file_if_present(const std::filesystem::path& file);

}  // namespace merrowfen::tuf
