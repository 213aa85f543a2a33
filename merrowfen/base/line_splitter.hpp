// line_splitter.hpp — a child's output cut into lines as it arrives: a line ends at LF,
// CR LF or a lone CR, and a last line without an end still counts. A line longer than
// the limit is cut there and the rest of it dropped, so a tool that never ends a line
// cannot make the program hold its whole output. Platform-neutral; one thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace merrowfen::base {

// Long enough for any message restic writes (a file name is at most a few kB).
inline constexpr std::size_t MAX_OUTPUT_LINE_LENGTH = 1 << 20;

struct OutputLine {
    std::string text;  // without its end
    bool cut = false;  // the line was longer than the limit; `text` is its start
};

class LineSplitter {
  public:
    explicit LineSplitter(std::size_t max_line_length = MAX_OUTPUT_LINE_LENGTH);
    void append(std::string_view bytes);
    // The next complete line, or nothing until more bytes come. With `at_end` (no more
    // bytes will come) the rest is a line of its own, if there is any.
    std::optional<OutputLine> next(bool at_end);

  private:
    void clear();

    std::size_t max_;
    std::string buffer_;
    std::size_t start_ = 0;     // where the first line not yet handed out begins
    std::size_t searched_ = 0;  // bytes of buffer_ before this are known to hold no line end
    bool dropping_ = false;     // inside the rest of a line that was cut
};

}  // namespace merrowfen::base
