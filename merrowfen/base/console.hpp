// console.hpp — operator-facing lines on standard output. A line is written whole
// and flushed, so lines of different threads may interleave but never mix. Once a
// write fails (the reader went away) that is logged once and later output is dropped.
#pragma once

#include <string>
#include <string_view>

namespace merrowfen::base::console {

// Once at start: a console shows the UTF-8 the program writes (Windows consoles start
// in an old code page; elsewhere there is nothing to do).
void use_utf8_output();

// Once at start: standard output that is a pipe gets a buffer of 1 MiB where the system
// allows it, so its reader takes a fast tool's echo in a few large reads instead of
// waking for every 64 KiB (Linux; elsewhere there is nothing to do).
void widen_output_pipe();

void print_line(std::string_view line);
// Text without a line end (a progress display that rewrites its line).
void print_raw(std::string_view text);

// Whole lines gathered to go out together in one write, which the console's lock keeps
// apart from other threads' lines: for a reader that has many lines at hand at once.
// What was added is written by flush() and, at the latest, when the batch ends. One
// thread.
class LineBatch {
  public:
    LineBatch() = default;
    LineBatch(const LineBatch&) = delete;
    LineBatch& operator=(const LineBatch&) = delete;
    ~LineBatch() { flush(); }

    void add(std::string_view line);  // a line without its end
    void flush();

  private:
    std::string text_;
};

}  // namespace merrowfen::base::console
