#include "base/json_echo.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "base/json_depth.hpp"

namespace merrowfen::base {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::string_literals;

std::string object_with_keys(int count) {
    std::string text = "{";
    for (int i = 0; i < count; ++i)
        text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    return text + "}";
}

std::string nested(std::size_t levels) {  // an object, then arrays down to `levels` in all
    return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

// Every text against nlohmann itself: where the echo answers, its text is nlohmann's
// dump() of nlohmann's parse, byte for byte; `echoed` says whether it must answer or
// must leave the text to the parser.
TEST(JsonEcho, WritesWhatNlohmannWritesOrDeclines) {
    const struct {
        std::string text;
        bool echoed;
    } CASES[] = {
        {"{}", true},
        {R"({"a":1,"b":"x","c":null,"d":true,"e":false,"f":[],"g":{}})", true},
        {" { \"a\" : [ 1 , 2 ,\t{ } ] ,\r\n\"b\" : { } } ", true},  // white space anywhere
        {R"({"z":1,"a":2,"m":3})", true},                           // the text's key order
        {R"({"":""})", true},
        // escapes: nlohmann's short forms, \u00xx for the other control characters,
        // '/' and DEL and all beyond ASCII as they are
        {R"({"s":"q\"b\\s\/\b\f\n\r\t"})", true},
        {R"({"s":"\u0000\u0001\u001f\u007f\u00e9\u20AC"})", true},
        {"{\"s\":\"\u00e4\u65e5\u672c \xf0\x9f\x98\x80\"}", true},  // raw UTF-8
        {R"({"s":"\ud83d\ude00"})", true},                          // a surrogate pair
        {R"({"s":"\ud800"})", false},                               // lone high surrogate
        {R"({"s":"\udc00"})", false},  // lone low surrogate: RapidJSON takes it, nlohmann not
        {R"({"\udfff":1})", false},
        {R"({"s":"\ud800\ud800"})", false},
        {R"({"s":"\ud800\n"})", false},
        // numbers as nlohmann's lexer reads them and dump() writes them
        {R"({"n":[0,-0,1,-1,42,-42,1234567890123]})", true},
        {R"({"n":[18446744073709551615,18446744073709551616,-9223372036854775808]})", true},
        {R"({"n":[-9223372036854775809,9223372036854775808,123456789012345678901234567890]})",
         true},
        {R"({"n":[1.0,-0.0,0.0,1E5,1e5,1E+5,1e-7,2.5E+3,0.1,0.30000000000000004,100.0]})", true},
        {R"({"n":[3.141592653589793238462643383279,1.5e300,5e-324,1.7976931348623157e308]})", true},
        {R"({"n":[1e-400,-1e-400,0.0000000000000000000000001,1e22,1e21,123e-2]})", true},
        {R"({"n":[0.006666666666666667,0.364896349,1,0]})", true},
        // around the short forms: 15 digits and 16, 18 to 20 digits of an integer
        {R"({"n":[0.123456789012345,1234567.89012345,-99999999999999.9,0.9999999999999999]})",
         true},
        {R"({"n":[9007199254740993,999999999999999999,9999999999999999999,10000000000000000000]})",
         true},
        {R"({"n":[-999999999999999999,-9999999999999999999,-1000000000000000000,-0.5]})", true},
        {R"({"n":1e400})", false},  // out of range: RapidJSON refuses, nlohmann makes it null
        {R"({"n":-1e400})", false},
        // keys: a second one in the same object is nlohmann's to place
        {R"({"a":1,"a":2})", false},
        {R"({"x":{"a":1,"b":2,"a":3}})", false},
        {R"({"a\u0062":1,"ab":2})", false},  // the same key, once escaped
        {R"({"a":{"a":1},"b":[{"a":1},{"a":2}],"c":{"b":{"a":0}}})", true},
        {object_with_keys(64), true},
        {object_with_keys(65), false},
        // depth: as far as the caller's limit, not one level more
        {nested(MAX_JSON_DEPTH), true},
        {nested(MAX_JSON_DEPTH + 1), false},
        // not an object, or not JSON
        {"[1]", false},
        {"42", false},
        {R"("s")", false},
        {"null", false},
        {"", false},
        {"{", false},
        {R"({"a":})", false},
        {R"({"a":1,})", false},
        {R"({"a":01})", false},
        {R"({"a":1.})", false},
        {R"({"a":.5})", false},
        {R"({"a":-})", false},
        {R"({"a":+1})", false},
        {R"({"a":NaN})", false},
        {R"({"a":tru})", false},
        {R"({"a":1}x)", false},
        {R"({"a":1} {})", false},
        {R"({'a':1})", false},
        {R"({"a":1}//)", false},
        {R"({"a":"\x"})", false},
        {"{\"a\":\"\x01\"}", false},  // a raw control character in a string
        {"{\"a\":\"\x1a\"}", false},
        {"{\"a\":\"0123456789abcdef0123456789abcdef\x1f\"}", false},
        {"{}\0"s, false},  // RapidJSON would stop at the NUL
        {"{\"a\":\"\0\"}"s, false},
        {"\xEF\xBB\xBF{}", false},  // nlohmann skips a byte order mark; left to it
    };
    JsonEcho echo("message_type");
    for (const auto& c : CASES) {
        const auto label = c.text.substr(0, 80);
        const bool echoed = echo.read(c.text);
        EXPECT_EQ(echoed, c.echoed) << label;
        if (!echoed) continue;
        const Json parsed = Json::parse(c.text, nullptr, false);
        ASSERT_TRUE(parsed.is_object()) << label;
        EXPECT_EQ(echo.compact(), parsed.dump()) << label;
    }
}

TEST(JsonEcho, TheMemberAskedForAtTheTopOnly) {
    using Member = JsonEcho::Member;
    const struct {
        const char* text;
        Member member;
        std::string member_text;
    } CASES[] = {
        {R"({"message_type":"status","x":1})", Member::Text, "status"},
        {R"({"x":1,"message_type":"a\nb\u0000c"})", Member::Text, "a\nb\0c"s},
        {R"({"message\u005ftype":"escaped key"})", Member::Text, "escaped key"},
        {R"({"message_type":""})", Member::Text, ""},
        {R"({"x":{"message_type":"nested"}})", Member::Absent, ""},
        {R"({"x":[{"message_type":"nested"}]})", Member::Absent, ""},
        {R"({"message_type":5})", Member::Other, ""},
        {R"({"message_type":null})", Member::Other, ""},
        {R"({"message_type":{"a":"b"}})", Member::Other, ""},
        {R"({"message_type":["s"]})", Member::Other, ""},
        {R"({"message_type_":"no"})", Member::Absent, ""},
    };
    JsonEcho echo("message_type");
    for (const auto& c : CASES) {
        ASSERT_TRUE(echo.read(c.text)) << c.text;
        EXPECT_EQ(echo.member(), c.member) << c.text;
        EXPECT_EQ(echo.member_text(), c.member_text) << c.text;
    }
    // Nothing of one text stays for the next.
    ASSERT_TRUE(echo.read("{}"));
    EXPECT_EQ(echo.member(), Member::Absent);
    EXPECT_EQ(echo.compact(), "{}");
}

}  // namespace
}  // namespace merrowfen::base
