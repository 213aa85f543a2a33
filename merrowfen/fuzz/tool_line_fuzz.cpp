// tool_line_fuzz.cpp — the backup tool's standard output as the backup run reads it:
// cut into lines at LF, CR LF or a lone CR, each line read as one tool message and a
// message echoed and tested for the summary as the run does. Failures thrown by
// design (base::Error) are expected; any other exception, a crash or a sanitizer
// report is a find.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "app/backup.hpp"
#include "base/error.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using merrowfen::app::Json;
using merrowfen::fuzz::require_that;

void handle_line(std::string_view raw) {
    std::optional<merrowfen::app::ToolLine> line;
    try {
        line = merrowfen::app::read_tool_message(raw);
    } catch (const merrowfen::base::Error&) {
        return;
    }
    if (!line) return;
    if (!line->message) return;
    const Json& message = *line->message;
    require_that(message.is_object(), "a tool message is a JSON object");
    // The echo and the log line of a summary; invalid UTF-8 was refused before, so
    // dump() must not throw here.
    (void)message.dump();
    (void)(message.value("message_type", Json()) == "summary");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = merrowfen::fuzz::as_text(data, size);
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find_first_of("\r\n", start);
        if (end == text.npos) {
            if (start < text.size()) handle_line(text.substr(start));
            break;
        }
        handle_line(text.substr(start, end - start));
        start = end + 1;
    }
    return 0;
}
