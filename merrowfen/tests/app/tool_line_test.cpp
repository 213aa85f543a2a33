#include "app/tool_line.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/error.hpp"
#include "base/json_depth.hpp"

namespace merrowfen::app {
namespace {

using namespace std::string_literals;

// What a run makes of a line, read the full way: read_tool_message, echo_text and
// is_summary, as the run read its tool's output before the reader existed.
struct Reading {
    bool throws = false;
    bool blank = false;
    std::string echo;
    std::optional<Json> summary;
};

Reading full_reading(std::string_view raw) {
    Reading r;
    try {
        const auto line = read_tool_message(raw);
        if (!line) {
            r.blank = true;
            return r;
        }
        r.echo = echo_text(*line);
        if (line->message && is_summary(*line->message)) r.summary = line->message;
    } catch (const base::Error&) {
        r.throws = true;
    }
    return r;
}

Reading reader_reading(ToolLineReader& reader, std::string_view raw) {
    Reading r;
    try {
        if (!reader.read(raw)) {
            r.blank = true;
            return r;
        }
        r.echo = std::string(reader.echo());
        r.summary = reader.summary();
    } catch (const base::Error&) {
        r.throws = true;
    }
    return r;
}

// Lines restic 0.14 wrote (`restic backup --json --verbose`, the error line from its
// standard error), and lines around every rule of the echo. The reader must give for
// each what the full reading gives: the same failure, the same text, the same summary.
const std::string LINES[] = {
    R"({"message_type":"status","percent_done":0,"total_files":1,"total_bytes":1})",
    R"({"message_type":"status","action":"scan_finished","item":"","duration":0.257368958,"data_size":1002,"data_size_in_repo":0,"metadata_size":0,"metadata_size_in_repo":0,"total_files":3})",
    R"({"message_type":"status","percent_done":0.006666666666666667,"total_files":301,"files_done":1,"total_bytes":60000000,"bytes_done":400000,"current_files":["/big/f10.bin","/big/f100.bin"]})",
    R"({"message_type":"status","seconds_elapsed":1,"percent_done":1,"total_files":301,"files_done":300,"total_bytes":60000000,"bytes_done":60000000,"error_count":1})",
    R"({"message_type":"verbose_status","action":"new","item":"/data/sub/new\nline","duration":0.000926863,"data_size":1,"data_size_in_repo":83,"metadata_size":0,"metadata_size_in_repo":0,"total_files":0})",
    R"({"message_type":"verbose_status","action":"new","item":"/data/sub/quote\"back\\slash tab\tü 日本.txt","duration":0.001408104,"data_size":1000,"data_size_in_repo":93,"metadata_size":0,"metadata_size_in_repo":0,"total_files":0})",
    R"({"message_type":"error","error":{"Op":"read","Path":"/proc/self/mem","Err":5},"during":"archival","item":"/proc/self/mem"})",
    R"({"message_type":"summary","files_new":300,"files_changed":0,"files_unmodified":0,"dirs_new":3,"dirs_changed":0,"dirs_unmodified":0,"data_blobs":300,"tree_blobs":4,"data_added":60106248,"total_files_processed":300,"total_bytes_processed":60000000,"total_duration":1.034830962,"snapshot_id":"f1ce6530"})",
    // blank, padded, not JSON, not an object, not UTF-8, too deep
    "",
    " \t\r\v\f",
    "  \t{\"message_type\" : \"status\" , \"n\" : [ 1.50 , -0 ] }\f ",
    "Kein JSON {",
    R"({"message_type":"status")",
    R"({"a":1,"a":2})",
    "42",
    R"(["message_type","summary"])",
    "\"text\"",
    "\xff\xfe",
    "{\"message_type\":\"\xc3\"}",
    "{\"a\":\"\xed\xa0\x80\"}",  // a raw surrogate is not UTF-8
    "{\"a\":" + std::string(base::MAX_JSON_DEPTH, '[') + std::string(base::MAX_JSON_DEPTH, ']') +
        "}",
    "{\"a\":" + std::string(base::MAX_JSON_DEPTH - 1, '[') +
        std::string(base::MAX_JSON_DEPTH - 1, ']') + "}",
    std::string(100000, '['),
    "{}\0{"s,
    "{\"m\":[\"/big/s21i\x1a\"]}",  // a raw control character RapidJSON's SIMD scan let pass
    // message_type: absent, not a text, escaped, twice, nested
    "{}",
    R"({"x":1})",
    R"({"message_type":5,"x":1})",
    R"({"message_type":null})",
    R"({"message_type":{"k":"\u00e4"}})",
    R"({"message_type":["status"]})",
    R"({"message_type":"a\nb\u0000c\"d"})",
    R"({"message\u005ftype":"status"})",
    R"({"message_type":"status","message_type":"summary"})",
    R"({"message_type":"summary","message_type":"status"})",
    R"({"x":{"message_type":"summary"}})",
    R"({"message_type":"summary"})",
    R"({"message_type":"summary","n":1e400,"dup":1,"dup":2})",
    R"({"message_type":"Summary"})",
    R"({"message_type":"status","n":1e400})",
    R"({"message_type":"status","s":"\udc00"})",
};

TEST(ToolLineReader, ReadsEveryLineAsTheFullReadingDoes) {
    ToolLineReader reader;
    for (const auto& line : LINES) {
        const auto label = line.substr(0, 80);
        const Reading expected = full_reading(line);
        const Reading got = reader_reading(reader, line);
        EXPECT_EQ(got.throws, expected.throws) << label;
        EXPECT_EQ(got.blank, expected.blank) << label;
        EXPECT_EQ(got.echo, expected.echo) << label;
        EXPECT_EQ(got.summary, expected.summary) << label;
    }
}

// The texts themselves, so that both readings cannot drift together.
TEST(ToolLineReader, EchoTexts) {
    const struct {
        std::string raw;
        std::string echo;
        bool summary;
    } CASES[] = {
        {R"( {"message_type":"status", "percent_done":0.5,"n":[1E5,-0]} )",
         R"(Typ: status Daten: {"message_type":"status","percent_done":0.5,"n":[100000.0,0]})",
         false},
        {R"({"x":"\u00e4\/\u001b"})", "Typ: null Daten: {\"x\":\"\u00e4/\\u001b\"}", false},
        {R"({"message_type":7})", R"(Typ: 7 Daten: {"message_type":7})", false},
        {R"({"message_type":"a\tb"})", "Typ: a\tb Daten: {\"message_type\":\"a\\tb\"}", false},
        {R"({"message_type":"status","message_type":"summary"})",
         R"(Typ: summary Daten: {"message_type":"summary"})", true},
        {"Kein JSON {", "Kein gültiges JSON: Kein JSON {", false},
    };
    ToolLineReader reader;
    for (const auto& c : CASES) {
        ASSERT_TRUE(reader.read(c.raw)) << c.raw;
        EXPECT_EQ(reader.echo(), c.echo) << c.raw;
        EXPECT_EQ(reader.summary().has_value(), c.summary) << c.raw;
    }
}

}  // namespace
}  // namespace merrowfen::app
