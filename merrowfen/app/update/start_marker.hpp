// start_marker.hpp — how a hand-over learns that the program it started came up: the
// program writes its version into a file of the update cache once its start-up update
// check has ended (and before it hands over to a newer release at once), and the
// hand-over waits MERROWFEN_UPDATE_START_SECONDS for it before it puts the old program
// back. Any thread.
#pragma once

#include <filesystem>
#include <string>

#include "app/installation.hpp"

namespace merrowfen::app {

inline constexpr const char* STARTED_FILE_NAME = "started.txt";

inline constexpr int DEFAULT_UPDATE_START_SECONDS = 300;
inline constexpr int MIN_UPDATE_START_SECONDS = 10;
inline constexpr int MAX_UPDATE_START_SECONDS = 3600;

// settings().UPDATE_CACHE_DIR / STARTED_FILE_NAME.
std::filesystem::path started_file();

// MERROWFEN_UPDATE_START_SECONDS as whole seconds from MIN_UPDATE_START_SECONDS to
// MAX_UPDATE_START_SECONDS; `problem` is set for a value that is none (the default then
// holds). Unset: the default.
int update_start_seconds(const Installation& installation, std::string* problem);

// The running installation's limit; a value that is none is reported at ERROR once.
int update_start_seconds();

// `file` replaced whole by one holding `version` and a line end, never written through
// a link planted at its name. Throws base::FileError.
void write_started_file(const std::filesystem::path& file, const std::string& version);

// started_file() with the program's version. Nothing when the update cache does not
// exist: no update brought this program here then. A file that cannot be written is
// reported at ERROR once; the program goes on.
void mark_started() noexcept;

}  // namespace merrowfen::app
