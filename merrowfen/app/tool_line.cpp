#include "app/tool_line.hpp"

#include "base/error.hpp"
#include "base/json_depth.hpp"
#include "base/text.hpp"

namespace merrowfen::app {
namespace {

std::string message_type_text(const Json& message) {
    const auto it = message.find("message_type");
    if (it == message.end()) return "null";
    return plain_text(*it);
}

}  // namespace

std::optional<ToolLine> read_tool_message(std::string_view raw_line) {
    const auto line = base::trim(raw_line);
    if (line.empty()) return std::nullopt;
    if (!base::is_valid_utf8(line))
        throw base::Error("the output of the backup tool is not valid UTF-8");
    // Too deep a tree is never built: the echo writes it recursively.
    if (base::json_nests_deeper_than(line)) {
        if (!Json::accept(line)) return ToolLine{std::string(line), std::nullopt};
        throw base::Error("a line of the backup tool's output nests deeper than " +
                          std::to_string(base::MAX_JSON_DEPTH) + " levels");
    }
    // Boundary: one line of the tool's output. A line that is not JSON is no failure of
    // the run but a line to echo as text; it is parsed without exceptions, so there is
    // nothing to catch. What this function throws ends the run: the job's boundary
    // (run_guarded, after backup_job's failure mail) reports it.
    Json message = Json::parse(line, nullptr, false);
    if (message.is_discarded()) return ToolLine{std::string(line), std::nullopt};
    if (!message.is_object())
        throw base::Error("a line of the backup tool's output is JSON but not an object");
    return ToolLine{std::string(line), std::move(message)};
}

std::string echo_text(const ToolLine& line) {
    if (!line.message) return "Kein gültiges JSON: " + line.text;
    return "Typ: " + message_type_text(*line.message) + " Daten: " + line.message->dump();
}

bool is_summary(const Json& message) {
    return message.value("message_type", Json()) == "summary";
}

bool ToolLineReader::read(std::string_view raw_line) {
    summary_.reset();
    const auto line = base::trim(raw_line);
    if (line.empty()) return false;
    // A message_type that is not a text is shown as JSON, and a summary is wanted as a
    // Json: both are rare and left to the full reading below, like all the echo declines.
    using Member = base::JsonEcho::Member;
    if (base::is_valid_utf8(line) && json_.read(line) && json_.member() != Member::Other &&
        json_.member_text() != "summary") {
        echo_.assign("Typ: ");
        echo_.append(json_.member() == Member::Text ? json_.member_text() : "null");
        echo_.append(" Daten: ");
        echo_.append(json_.compact());
        return true;
    }
    auto tool_line = read_tool_message(line);
    echo_ = echo_text(*tool_line);
    if (tool_line->message && is_summary(*tool_line->message))
        summary_ = std::move(tool_line->message);
    return true;
}

}  // namespace merrowfen::app
