// shell_words.hpp — split text into words as a POSIX shell does (quotes and
// backslashes, nothing expanded), or as the Windows form does (white space only).
// Pure; callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace merrowfen::base {

class ShellSyntaxError : public Error {
  public:
    using Error::Error;
};

// Spaces, tabs, CR and LF separate words; '...' is literal; inside "..." a backslash
// escapes only " and \; outside quotes a backslash makes the next character literal;
// touching pieces form one word; "" gives an empty word; # is ordinary.
// Throws ShellSyntaxError for a quote left open or a trailing backslash.
std::vector<std::string> split_shell_words(std::string_view text);

// Splits at every run of white space; quote characters are ordinary.
std::vector<std::string> split_whitespace_words(std::string_view text);

}  // namespace merrowfen::base
