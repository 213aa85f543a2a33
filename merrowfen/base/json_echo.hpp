// json_echo.hpp — the compact text of a JSON object, byte for byte what
// nlohmann::ordered_json's dump() writes once the text is parsed, made without building
// the tree: for echoing output line by line at the speed it comes. What it cannot vouch
// for it declines, and the caller parses the text as it would have anyway. One object
// per thread; it keeps its buffers from one text to the next.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace merrowfen::base {

class JsonEcho {
  public:
    // `member`: a top-level member whose value the caller wants to see as well.
    explicit JsonEcho(std::string member);
    ~JsonEcho();
    JsonEcho(const JsonEcho&) = delete;
    JsonEcho& operator=(const JsonEcho&) = delete;

    // True when `text` (valid UTF-8: the caller checks that first) is a JSON object, whose
    // compact text is then in compact(). False where the echo cannot be sure of the parser's
    // answer: not JSON, not an object, a key twice in one object (the parser keeps the
    // first place and the last value), more than MAX_JSON_DEPTH levels, a NUL byte, an
    // escaped lone surrogate, numbers out of range, ...
    bool read(std::string_view text);

    std::string_view compact() const;

    enum class Member { Absent, Text, Other };
    Member member() const;
    std::string_view member_text() const;  // for Member::Text: the value, unescaped

  private:
    struct State;   // the reader and its buffers
    struct Writer;  // the reader's handler, which writes the compact text
    std::unique_ptr<State> state_;
};

}  // namespace merrowfen::base
