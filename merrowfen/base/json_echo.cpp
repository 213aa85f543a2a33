// RapidJSON's SAX reader, whose handler writes nlohmann's compact form as the values go
// by. Each rule below is one of nlohmann's: its parser (duplicate keys, numbers, lone
// surrogates) or its dump() (escapes, number formats).
#include "base/json_echo.hpp"

// Without RAPIDJSON_SSE2/SSE42: the SIMD scan of RapidJSON 1.1.0 lets the raw control
// characters 0x1A to 0x1F pass in a string, which nlohmann refuses.
#include <rapidjson/reader.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/json_depth.hpp"

namespace merrowfen::base {
namespace {

// Keys of one object are compared with each other; past this many the quadratic search
// is left to the caller's parser (which searches the same way).
constexpr std::size_t MAX_KEYS_COMPARED = 64;

// nlohmann's dump(): '"', '\\' and the control characters escaped (\u00xx in lower-case
// hex where there is no short form), everything else as the UTF-8 it is. False for an
// escaped lone surrogate, which RapidJSON turns into bytes nlohmann's parser refuses.
bool append_string(std::string& out, const char* text, std::size_t size) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            // U+D800..U+DFFF in UTF-8: ED A0..BF xx.
            if (c == 0xED && i + 1 < size && static_cast<unsigned char>(text[i + 1]) >= 0xA0)
                return false;
            continue;
        }
        out.append(text + plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += HEX[c >> 4];
                out += HEX[c & 0xF];
        }
    }
    out.append(text + plain, size - plain);
    out += '"';
    return true;
}

template <typename Integer>
bool append_integer(std::string& out, std::string_view text) {
    Integer value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return false;
    char buffer[24];
    out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
    return true;
}

// One of 64 bits for a key, from its length and its first and last bytes.
std::uint64_t key_mark(std::string_view key) {
    if (key.empty()) return 1;
    const auto first = static_cast<unsigned char>(key.front());
    const auto last = static_cast<unsigned char>(key.back());
    return std::uint64_t{1} << ((key.size() + std::size_t{3} * first + std::size_t{7} * last) % 64);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Clinger's fast path: a decimal of at most 15 digits without an exponent is a whole
// number below 2^53 divided by a power of ten at most 10^15, both exact doubles, so one
// division rounds it correctly, as strtod does. Nothing for any other number.
std::optional<double> short_decimal(std::string_view digits) {
    static constexpr double POWERS[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    std::uint64_t whole = 0;
    std::size_t count = 0;
    std::size_t fraction = 0;  // digits after the point
    for (const char c : digits) {
        if (c == '.') {
            fraction = 1;
            continue;
        }
        if (!is_digit(c) || ++count > 15) return std::nullopt;
        whole = whole * 10 + static_cast<std::uint64_t>(c - '0');
        if (fraction > 0) ++fraction;
    }
    return static_cast<double>(whole) / POWERS[fraction > 0 ? fraction - 1 : 0];
}

// nlohmann's lexer: an integer is a 64-bit number, unsigned when it has no sign, and
// one that does not fit, like any number with a fraction or an exponent, is the double
// strtod makes of it; dump() writes that the way nlohmann writes doubles, and null for
// one out of range.
void append_number(std::string& out, std::string& scratch, std::string_view text) {
    const bool negative = text.front() == '-';
    const std::string_view digits = text.substr(negative ? 1 : 0);
    if (std::all_of(digits.begin(), digits.end(), is_digit)) {
        // Up to 18 digits always fit, and 19 without a sign; the text is JSON, without
        // leading zeros, so it is already the number's decimal form, but for "-0".
        if (digits.size() <= 18 || (!negative && digits.size() == 19)) {
            out.append(text == "-0" ? "0" : text);
            return;
        }
        if (negative ? append_integer<std::int64_t>(out, text)
                     : append_integer<std::uint64_t>(out, text))
            return;
    }
    double value = 0;
    if (const auto decimal = short_decimal(digits)) {
        value = negative ? -*decimal : *decimal;
    } else {
        // As nlohmann's lexer does: strtod reads the locale's decimal point (a library
        // of the program may have set the locale from the environment).
        scratch.assign(text);
        const char* point = std::localeconv()->decimal_point;
        if (point != nullptr && *point != '.')
            std::replace(scratch.begin(), scratch.end(), '.', *point);
        value = std::strtod(scratch.c_str(), nullptr);
    }
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buffer[64];
    out.append(buffer, nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value));
}

}  // namespace

struct JsonEcho::State {
    struct Level {
        bool object;
        std::size_t values;       // members or elements so far
        std::size_t keys_begin;   // this object's keys in `keys`
        std::uint64_t key_marks;  // a bit per key (key_mark): most new keys are plainly new
    };

    std::string member_name;
    rapidjson::Reader reader;
    std::string text;  // a copy of the text, which the reader decodes in place
    std::string out;
    Member member = Member::Absent;
    std::string member_text;
    std::vector<Level> levels;
    std::vector<std::pair<std::size_t, std::size_t>> keys;  // escaped keys: place in `out`, size
    std::string number;                                     // a number's text for strtod
};

struct JsonEcho::Writer : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Writer> {
    State& s;
    std::string_view original;  // the text before the reader decoded s.text in place
    bool escapes;               // the text holds a backslash: some string may hold an escape
    bool member_next = false;   // the key just read is the member asked for

    Writer(State& state, std::string_view text)
        : s(state), original(text), escapes(text.find('\\') != std::string_view::npos) {}

    // A string without an escape in the text needs none in the echo either (the reader
    // refuses raw control characters, and the text is UTF-8): its bytes are copied as
    // they are. Decoded in place, a string starts where it did in the text, and its
    // first escape, if any, lies within its decoded length, as an escape decodes to at
    // least one byte.
    bool append(const char* text, std::size_t size) {
        const char* source = original.data() + (text - s.text.data());
        if (escapes && std::memchr(source, '\\', size) != nullptr)
            return append_string(s.out, text, size);
        s.out += '"';
        s.out.append(text, size);
        s.out += '"';
        return true;
    }

    // Every value: the separator before it, and whether it is the member asked for.
    // The document itself is an object (StartObject handles that), never a bare value.
    bool begin_value(Member kind) {
        if (s.levels.empty()) return false;
        State::Level& level = s.levels.back();
        if (!level.object && level.values++ > 0) s.out += ',';
        if (std::exchange(member_next, false)) s.member = kind;
        return true;
    }

    bool Default() { return false; }  // numbers come as text (kParseNumbersAsStringsFlag)

    bool Null() {
        if (!begin_value(Member::Other)) return false;
        s.out += "null";
        return true;
    }
    bool Bool(bool value) {
        if (!begin_value(Member::Other)) return false;
        s.out += value ? "true" : "false";
        return true;
    }
    bool String(const char* text, rapidjson::SizeType size, bool) {
        const bool is_member = member_next;
        if (!begin_value(Member::Text)) return false;
        if (is_member) s.member_text.assign(text, size);
        return append(text, size);
    }

    bool RawNumber(const char* text, rapidjson::SizeType size, bool) {
        if (!begin_value(Member::Other)) return false;
        append_number(s.out, s.number, std::string_view(text, size));
        return true;
    }

    bool StartObject() { return open(true, '{'); }
    bool StartArray() { return !s.levels.empty() && open(false, '['); }

    bool Key(const char* text, rapidjson::SizeType size, bool) {
        State::Level& level = s.levels.back();
        if (level.values++ > 0) s.out += ',';
        if (level.values > MAX_KEYS_COMPARED) return false;
        const std::size_t at = s.out.size();
        if (!append(text, size)) return false;
        // Escaping is one to one, so the escaped keys compare as the keys do.
        const std::string_view key(s.out.data() + at, s.out.size() - at);
        const std::uint64_t mark = key_mark(std::string_view(text, size));
        for (std::size_t i = level.keys_begin; (level.key_marks & mark) && i < s.keys.size(); ++i) {
            if (std::string_view(s.out.data() + s.keys[i].first, s.keys[i].second) == key)
                return false;
        }
        level.key_marks |= mark;
        s.keys.emplace_back(at, key.size());
        s.out += ':';
        member_next = s.levels.size() == 1 && std::string_view(text, size) == s.member_name;
        return true;
    }

    bool EndObject(rapidjson::SizeType) {
        s.keys.resize(s.levels.back().keys_begin);
        return close('}');
    }
    bool EndArray(rapidjson::SizeType) { return close(']'); }

    bool open(bool object, char bracket) {
        if (s.levels.size() >= MAX_JSON_DEPTH) return false;
        if (!s.levels.empty() && !begin_value(Member::Other)) return false;
        s.levels.push_back({object, 0, s.keys.size(), 0});
        s.out += bracket;
        return true;
    }
    bool close(char bracket) {
        s.levels.pop_back();
        s.out += bracket;
        return true;
    }
};

JsonEcho::JsonEcho(std::string member) : state_(std::make_unique<State>()) {
    state_->member_name = std::move(member);
}

JsonEcho::~JsonEcho() = default;

bool JsonEcho::read(std::string_view text) {
    State& s = *state_;
    s.out.clear();
    s.member = Member::Absent;
    s.member_text.clear();
    s.levels.clear();
    s.keys.clear();
    s.text.assign(text);  // a copy to decode in place, NUL-terminated
    rapidjson::InsituStringStream stream(s.text.data());
    Writer writer(s, text);
    // Numbers as text, to be read as nlohmann reads them. The reader recurses once per
    // level, but the handler opens none past MAX_JSON_DEPTH, so that stays shallow.
    constexpr unsigned FLAGS = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag;
    if (s.reader.Parse<FLAGS>(stream, writer).IsError()) return false;
    // The reader takes a NUL byte for the end of the text; nlohmann does not.
    return stream.Tell() == text.size();
}

std::string_view JsonEcho::compact() const {
    return state_->out;
}

JsonEcho::Member JsonEcho::member() const {
    return state_->member;
}

std::string_view JsonEcho::member_text() const {
    return state_->member_text;
}

}  // namespace merrowfen::base
