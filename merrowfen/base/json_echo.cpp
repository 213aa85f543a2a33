// RapidJSON's SAX reader, whose handler writes nlohmann's compact form as the values go
// by. Each rule below is one of nlohmann's: its parser (duplicate keys, numbers, lone
// surrogates) or its dump() (escapes, number formats).
#include "base/json_echo.hpp"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

}  // namespace

struct JsonEcho::State {
    struct Level {
        bool object;
        std::size_t values;      // members or elements so far
        std::size_t keys_begin;  // this object's keys in `keys`
    };

    std::string member_name;
    rapidjson::Reader reader;
    std::string out;
    Member member = Member::Absent;
    std::string member_text;
    std::vector<Level> levels;
    std::vector<std::pair<std::size_t, std::size_t>> keys;  // escaped keys: place in `out`, size
    std::string number;                                     // a number's text, NUL-terminated
};

struct JsonEcho::Writer : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Writer> {
    State& s;
    bool member_next = false;  // the key just read is the member asked for

    explicit Writer(State& state) : s(state) {}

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
        return append_string(s.out, text, size);
    }

    // nlohmann's lexer: an integer is a 64-bit number, unsigned when it has no sign,
    // and one that does not fit, like any number with a fraction or an exponent, is the
    // double strtod makes of it; dump() writes that the way nlohmann writes doubles,
    // and null for one out of range.
    bool RawNumber(const char* text, rapidjson::SizeType size, bool) {
        if (!begin_value(Member::Other)) return false;
        const std::string_view digits(text, size);
        if (digits.find_first_of(".eE") == std::string_view::npos) {
            if (digits.front() == '-' ? append_integer<std::int64_t>(s.out, digits)
                                      : append_integer<std::uint64_t>(s.out, digits))
                return true;
        }
        s.number.assign(digits);
        // As nlohmann's lexer does: strtod reads the locale's decimal point (the tray's
        // toolkit sets the locale from the environment).
        const char* point = std::localeconv()->decimal_point;
        if (point != nullptr && *point != '.')
            std::replace(s.number.begin(), s.number.end(), '.', *point);
        const double value = std::strtod(s.number.c_str(), nullptr);
        if (!std::isfinite(value)) {
            s.out += "null";
            return true;
        }
        char buffer[64];
        s.out.append(buffer, nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value));
        return true;
    }

    bool StartObject() { return open(true, '{'); }
    bool StartArray() { return !s.levels.empty() && open(false, '['); }

    bool Key(const char* text, rapidjson::SizeType size, bool) {
        State::Level& level = s.levels.back();
        if (level.values++ > 0) s.out += ',';
        if (level.values > MAX_KEYS_COMPARED) return false;
        const std::size_t at = s.out.size();
        if (!append_string(s.out, text, size)) return false;
        // Escaping is one to one, so the escaped keys compare as the keys do.
        const std::string_view key(s.out.data() + at, s.out.size() - at);
        for (std::size_t i = level.keys_begin; i < s.keys.size(); ++i) {
            if (std::string_view(s.out.data() + s.keys[i].first, s.keys[i].second) == key)
                return false;
        }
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
        s.levels.push_back({object, 0, s.keys.size()});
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
    // RapidJSON takes a NUL byte for the end of its input.
    if (std::memchr(text.data(), '\0', text.size()) != nullptr) return false;
    rapidjson::MemoryStream stream(text.data(), text.size());
    Writer writer(s);
    // Iterative: no recursion, however deep the text; numbers as text, read as nlohmann
    // reads them.
    constexpr unsigned FLAGS = rapidjson::kParseIterativeFlag |
                               rapidjson::kParseNumbersAsStringsFlag |
                               rapidjson::kParseValidateEncodingFlag;
    return !s.reader.Parse<FLAGS>(stream, writer).IsError();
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
