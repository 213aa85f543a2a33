// console.hpp — operator-facing lines on standard output. A line is written whole
// and flushed, so lines of different threads may interleave but never mix. Once a
// write fails (the reader went away) that is logged once and later output is dropped.
#pragma once

#include <string_view>

namespace merrowfen::base::console {

// Once at start: a console shows the UTF-8 the program writes (Windows consoles start
// in an old code page; elsewhere there is nothing to do).
void use_utf8_output();

void print_line(std::string_view line);
// Text without a line end (a progress display that rewrites its line).
void print_raw(std::string_view text);

}  // namespace merrowfen::base::console
