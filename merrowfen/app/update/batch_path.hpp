// batch_path.hpp — a path as the install routine writes it into the Windows batch file.
// Pure; callable from any thread, on any platform.
#pragma once

#include <string>
#include <string_view>

namespace merrowfen::app {

// A path's UTF-8 text as it goes between double quotes in a batch file that has switched
// to code page 65001 and turned delayed expansion off (as the update client's template
// does), so that cmd and the programs it starts read exactly that path: "/" written as
// "\", "%" doubled (cmd expands it even between quotes), trailing separators dropped
// (robocopy would read `\"` as a quote that belongs to the path; a drive root becomes
// `C:\.`). Everything else, "!", "^", "&", "(", ")", spaces and non-ASCII, stays as it is.
// Throws tuf::FormatError (the script cannot be made, as for a template field that is
// not supplied) for an empty path and for a character no Windows path holds that would
// end the quotes or the line: '"' and control characters.
std::string batch_escaped_path(std::string_view utf8_path);

}  // namespace merrowfen::app
