#include "base/line_splitter.hpp"

#include <algorithm>
#include <utility>

namespace merrowfen::base {

LineSplitter::LineSplitter(std::size_t max_line_length) : max_(max_line_length) {}

void LineSplitter::append(std::string_view bytes) {
    buffer_.append(bytes);
}

std::optional<OutputLine> LineSplitter::next(bool at_end) {
    for (;;) {
        // A long line arriving in small pieces is searched once, not once per piece.
        const auto end = buffer_.find_first_of("\r\n", searched_);
        if (end == std::string::npos) {
            searched_ = buffer_.size();
            if (dropping_) {
                buffer_.clear();
                searched_ = 0;
                if (at_end) dropping_ = false;
                return std::nullopt;
            }
            if (buffer_.size() > max_) {
                OutputLine line{buffer_.substr(0, max_), true};
                buffer_.clear();
                searched_ = 0;
                dropping_ = true;
                return line;
            }
            if (!at_end || buffer_.empty()) return std::nullopt;
            searched_ = 0;
            return OutputLine{std::exchange(buffer_, {}), false};
        }
        // A CR at the very end may be the first half of CR LF: wait for the next byte.
        if (buffer_[end] == '\r' && end + 1 == buffer_.size() && !at_end) {
            searched_ = end;
            return std::nullopt;
        }
        searched_ = 0;
        const bool crlf =
            buffer_[end] == '\r' && end + 1 < buffer_.size() && buffer_[end + 1] == '\n';
        if (dropping_) {
            buffer_.erase(0, end + (crlf ? 2 : 1));
            dropping_ = false;
            continue;
        }
        OutputLine line{buffer_.substr(0, std::min(end, max_)), end > max_};
        buffer_.erase(0, end + (crlf ? 2 : 1));
        return line;
    }
}

}  // namespace merrowfen::base
