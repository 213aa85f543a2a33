#include "base/line_splitter.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace merrowfen::base {
namespace {

// The first CR or LF at or after `from`, or npos. Two memchr passes instead of one
// find_first_of: memchr scans many bytes at a time, and a line is read once per pass.
std::size_t find_line_end(const std::string& text, std::size_t from) {
    const char* begin = text.data() + from;
    const std::size_t size = text.size() - from;
    // Searches that copy nothing, which the terminator check takes for copies.
    // NOLINTBEGIN(bugprone-not-null-terminated-result)
    const void* lf = std::memchr(begin, '\n', size);
    const std::size_t until = lf ? static_cast<const char*>(lf) - begin : size;
    const void* cr = std::memchr(begin, '\r', until);
    // NOLINTEND(bugprone-not-null-terminated-result)
    if (cr) return from + (static_cast<const char*>(cr) - begin);
    return lf ? from + until : std::string::npos;
}

}  // namespace

LineSplitter::LineSplitter(std::size_t max_line_length) : max_(max_line_length) {}

void LineSplitter::append(std::string_view bytes) {
    // Lines are handed out by moving start_, so the buffer's front is dropped here, once
    // per piece, not once per line.
    buffer_.erase(0, start_);
    searched_ -= start_;
    start_ = 0;
    buffer_.append(bytes);
}

void LineSplitter::clear() {
    buffer_.clear();
    start_ = 0;
    searched_ = 0;
}

std::optional<OutputLine> LineSplitter::next(bool at_end) {
    for (;;) {
        // A long line arriving in small pieces is searched once, not once per piece.
        const auto end = find_line_end(buffer_, searched_);
        if (end == std::string::npos) {
            searched_ = buffer_.size();
            const std::size_t pending = buffer_.size() - start_;
            if (dropping_) {
                clear();
                if (at_end) dropping_ = false;
                return std::nullopt;
            }
            if (pending > max_) {
                OutputLine line{buffer_.substr(start_, max_), true};
                clear();
                dropping_ = true;
                return line;
            }
            if (!at_end || pending == 0) return std::nullopt;
            OutputLine line{buffer_.substr(start_), false};
            clear();
            return line;
        }
        // A CR at the very end may be the first half of CR LF: wait for the next byte.
        if (buffer_[end] == '\r' && end + 1 == buffer_.size() && !at_end) {
            searched_ = end;
            return std::nullopt;
        }
        const bool crlf =
            buffer_[end] == '\r' && end + 1 < buffer_.size() && buffer_[end + 1] == '\n';
        const std::size_t length = end - start_;
        const std::size_t line_start = std::exchange(start_, end + (crlf ? 2 : 1));
        searched_ = start_;
        if (dropping_) {
            dropping_ = false;
            continue;
        }
        return OutputLine{buffer_.substr(line_start, std::min(length, max_)), length > max_};
    }
}

}  // namespace merrowfen::base
