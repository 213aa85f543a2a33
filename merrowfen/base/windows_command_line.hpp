// windows_command_line.hpp — the one text a Windows child is started with: Windows has no
// argument list, so every argument is quoted such that the C runtime's parser (the rules
// of CommandLineToArgvW) gives exactly the same list back; and the environment block a
// child gets, sorted as Windows wants it. Pure and platform-neutral, so the rules are
// tested on every platform; process_win32.cpp uses them. Any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace merrowfen::base {

// argv[0] is the program: quoted when it holds white space, never escaped (its parser
// takes backslashes literally, and a quote cannot be written in it). Every further
// argument is quoted when it is empty or holds white space or a quote; inside quotes,
// backslashes before a quote or the closing quote are doubled. UTF-8 in and out.
// Throws ProcessError for an empty list, a quote in argv[0], or a NUL anywhere.
std::string windows_command_line(const std::vector<std::string>& argv);

// The entries "NAME=value" of an environment with `overlay` laid over `inherited`:
// names compare without regard to case (an overlay "path" replaces "Path"), entries
// whose name starts with "=" (the per-drive directories) are kept as they are, and the
// result is sorted by upper-cased name as Windows documents. Names in `removed` (also
// without regard to case) are left out.
std::vector<std::string> windows_environment(const std::vector<std::string>& inherited,
                                             const std::map<std::string, std::string>& overlay,
                                             const std::vector<std::string>& removed = {});

}  // namespace merrowfen::base
