// tool_line.hpp — one line of the backup tool's output as a run reads and echoes it.
// Pure functions, and a reader object that belongs to one run's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/config.hpp"
#include "base/json_echo.hpp"

namespace merrowfen::app {

// One line of the tool's output as a run reads it: nothing for a blank line, the
// trimmed text alone for a line that is not JSON, the message for a JSON object.
// Throws base::Error for text that is not UTF-8, nests deeper than
// base::MAX_JSON_DEPTH, or is JSON but not an object: each ends the run.
struct ToolLine {
    std::string text;
    std::optional<Json> message;
};
std::optional<ToolLine> read_tool_message(std::string_view raw_line);

// The line a run prints for what read_tool_message gave: "Kein gültiges JSON: {text}"
// or "Typ: {message_type} Daten: {message}" (an absent message_type shows as null).
std::string echo_text(const ToolLine& line);

// True for the message that ends a backup: message_type "summary".
bool is_summary(const Json& message);

// read_tool_message, echo_text and is_summary in one, as a run reads its tool's output
// line after line: the same decisions and the same text, but most lines are echoed
// without building a Json (a summary, and anything unusual, still is). Its buffers are
// kept from line to line; one reader per run.
class ToolLineReader {
  public:
    // False for a blank line. Throws where read_tool_message throws.
    bool read(std::string_view raw_line);
    // The line to print for the last line read, valid until the next read().
    std::string_view echo() const { return echo_; }
    // The last line's message when it is a summary.
    const std::optional<Json>& summary() const { return summary_; }

  private:
    base::JsonEcho json_{"message_type"};
    std::string echo_;
    std::optional<Json> summary_;
};

}  // namespace merrowfen::app
