// platform.hpp — what a test must know of the platform it runs on, in one place.
#pragma once

namespace merrowfen::test {

// POSIX permission bits exist (Windows has ACLs, and std::filesystem shows only a
// read-only flag there).
// The installation's lock file names its holder's process (for logrotate's signal; on
// Windows a locked file cannot be read by others anyway).
#ifdef _WIN32
inline constexpr bool POSIX_MODES = false;
inline constexpr bool LOCK_FILE_NAMES_ITS_HOLDER = false;
#else
inline constexpr bool POSIX_MODES = true;
inline constexpr bool LOCK_FILE_NAMES_ITS_HOLDER = true;
#endif

}  // namespace merrowfen::test
