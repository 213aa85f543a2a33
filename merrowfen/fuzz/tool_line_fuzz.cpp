// tool_line_fuzz.cpp — the backup tool's standard output as the backup run reads it:
// cut into lines by the line splitter as the bytes arrive in pieces, each line read as
// one tool message, and a message echoed and tested for the summary as the run does.
// The splitter must give the same lines as a plain reading of the rule (LF, CR LF or
// a lone CR end a line), however the pieces fall, and a splitter with a small limit
// must cut exactly the lines longer than it. The run's reader, which echoes most lines
// without building a Json, must agree with the full reading on every line: the same
// failure, the same echo, the same summary; and where the compact echo answers, its text
// is nlohmann's dump() of nlohmann's parse. Failures thrown by design (base::Error) are
// expected; any other exception, a crash or a sanitizer report is a find.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/backup.hpp"
#include "base/error.hpp"
#include "base/json_echo.hpp"
#include "base/line_splitter.hpp"
#include "base/text.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using merrowfen::app::Json;
using merrowfen::base::LineSplitter;
using merrowfen::base::OutputLine;
using merrowfen::fuzz::require_that;

constexpr std::size_t SMALL_LIMIT = 64;

std::vector<std::string> lines_by_the_rule(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find_first_of("\r\n", start);
        if (end == text.npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
        if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
    }
    return lines;
}

// Small pieces, so line ends fall on every side of a piece's end, mixed with large
// ones as a pipe delivers them, so a long line costs what it costs in a real run.
constexpr std::size_t PIECES[] = {1, 2, 3, 5, 8, 13, 4093, 1, 16381};

std::vector<OutputLine> split_in_pieces(std::string_view text, LineSplitter& splitter) {
    std::vector<OutputLine> lines;
    std::size_t at = 0;
    for (std::size_t i = 0; at < text.size(); i = (i + 1) % std::size(PIECES)) {
        const auto part = text.substr(at, PIECES[i]);
        at += part.size();
        splitter.append(part);
        while (auto line = splitter.next(false)) lines.push_back(std::move(*line));
    }
    while (auto line = splitter.next(true)) lines.push_back(std::move(*line));
    return lines;
}

struct Reading {
    bool throws = false;
    bool blank = false;
    std::string echo;
    std::optional<Json> summary;
};

Reading full_reading(std::string_view raw) {
    Reading r;
    std::optional<merrowfen::app::ToolLine> line;
    try {
        line = merrowfen::app::read_tool_message(raw);
    } catch (const merrowfen::base::Error&) {
        r.throws = true;
        return r;
    }
    if (!line) {
        r.blank = true;
        return r;
    }
    require_that(!line->message || line->message->is_object(), "a tool message is a JSON object");
    // The echo and the log line of a summary; invalid UTF-8 was refused before, so
    // dump() must not throw here.
    r.echo = merrowfen::app::echo_text(*line);
    if (line->message && merrowfen::app::is_summary(*line->message)) r.summary = line->message;
    return r;
}

Reading reader_reading(merrowfen::app::ToolLineReader& reader, std::string_view raw) {
    Reading r;
    try {
        r.blank = !reader.read(raw);
    } catch (const merrowfen::base::Error&) {
        r.throws = true;
        return r;
    }
    if (!r.blank) r.echo = std::string(reader.echo());
    r.summary = reader.summary();
    return r;
}

void handle_line(std::string_view raw, merrowfen::app::ToolLineReader& reader,
                 merrowfen::base::JsonEcho& echo) {
    const Reading full = full_reading(raw);
    const Reading fast = reader_reading(reader, raw);
    require_that(fast.throws == full.throws, "the reader fails where the full reading fails");
    require_that(fast.blank == full.blank, "the reader skips the lines the full reading skips");
    require_that(fast.echo == full.echo, "the reader echoes what the full reading echoes");
    require_that(fast.summary == full.summary, "the reader finds the summaries it finds");

    const auto line = merrowfen::base::trim(raw);
    if (!merrowfen::base::is_valid_utf8(line) || !echo.read(line)) return;
    const Json parsed = Json::parse(line, nullptr, false);
    require_that(parsed.is_object(), "the compact echo answers for JSON objects only");
    require_that(echo.compact() == parsed.dump(), "the compact echo is nlohmann's dump()");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = merrowfen::fuzz::as_text(data, size);
    const auto expected = lines_by_the_rule(text);

    LineSplitter small(SMALL_LIMIT);
    const auto cut = split_in_pieces(text, small);
    require_that(cut.size() == expected.size(), "a small limit keeps the number of lines");
    for (std::size_t i = 0; i < cut.size(); ++i) {
        const bool too_long = expected[i].size() > SMALL_LIMIT;
        require_that(cut[i].cut == too_long, "exactly the lines over the limit are cut");
        require_that(cut[i].text == (too_long ? expected[i].substr(0, SMALL_LIMIT) : expected[i]),
                     "a cut line keeps its start");
    }

    merrowfen::app::ToolLineReader reader;
    merrowfen::base::JsonEcho echo("message_type");
    LineSplitter splitter;
    const auto lines = split_in_pieces(text, splitter);
    require_that(lines.size() == expected.size(), "the splitter finds every line");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        require_that(!lines[i].cut && lines[i].text == expected[i],
                     "the splitter gives the lines of the rule");
        handle_line(lines[i].text, reader, echo);
    }
    return 0;
}
