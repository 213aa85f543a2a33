// platform.hpp — what a test must know of the platform it runs on, in one place.
#pragma once

namespace merrowfen::test {

// POSIX permission bits exist (Windows has ACLs, and std::filesystem shows only a
// read-only flag there).
#ifdef _WIN32
inline constexpr bool POSIX_MODES = false;
#else
inline constexpr bool POSIX_MODES = true;
#endif

}  // namespace merrowfen::test
