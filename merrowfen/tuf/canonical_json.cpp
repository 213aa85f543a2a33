/*
 * Turns a parsed JSON value into one exact text, so equal values give equal bytes. write recurses
 * through arrays and objects with no whitespace, writing objects in key order, integers in
 * decimal, and strings with only backslash and double quote escaped. A floating-point number or
 * any value with no JSON text form throws FormatError.
 */
#include "tuf/canonical_json.hpp"

#include "tuf/errors.hpp"

namespace merrowfen::tuf {
namespace {

void write_string(const std::string& text, std::string& out) {
    out += '"';
    for (const char c : text) {
        // Only these two characters are escaped. Every other byte, control characters and
        // non-ASCII UTF-8 included, is copied as it is: a"b becomes "a\"b".
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
}

void write(const nlohmann::json& value, std::string& out) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            out += "null";
            break;
        case nlohmann::json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            break;
        case nlohmann::json::value_t::number_integer:
            // Signed and unsigned integers are each printed in decimal through their own type, so
            // large unsigned values keep all their digits.
            out += std::to_string(value.get<std::int64_t>());
            break;
        case nlohmann::json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            break;
        case nlohmann::json::value_t::number_float:
            throw FormatError(
                "metadata holds a floating-point number, which canonical JSON does not allow");
        case nlohmann::json::value_t::string:
            write_string(value.get_ref<const std::string&>(), out);
            break;
        case nlohmann::json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ',';
                first = false;
                write(element, out);
            }
            out += ']';
            break;
        }
        case nlohmann::json::value_t::object: {
            // nlohmann::json keeps members in a std::map: byte-wise key order already.
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                if (!first) out += ',';
                first = false;
                write_string(key, out);
                out += ':';
                write(member, out);
            }
            out += '}';
            break;
        }
        default:
            // Reached for kinds with no JSON text form, such as discarded or binary values.
            throw FormatError("metadata holds a value that is not JSON text");
    }
}

}  // namespace

// Builds the whole text in one string through write and returns it.
std::string canonical_json(const nlohmann::json& value) {
    std::string out;
    write(value, out);
    return out;
}

}  // namespace merrowfen::tuf
