/*
 * Rewrites a UTF-8 path for use between double quotes in a batch file, and rejects characters that
 * would end the quotes or the line.
 */
#include "app/update/batch_path.hpp"

#include "tuf/errors.hpp"

namespace merrowfen::app {

std::string batch_escaped_path(std::string_view utf8_path) {
    if (utf8_path.empty()) throw tuf::FormatError("a path for the batch file is empty");
    std::string out;
    for (const char c : utf8_path) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || byte < 0x20)
            throw tuf::FormatError(
                "a path for the batch file holds a character no Windows path holds: " +
                std::string(c == '"' ? "\"" : "a control character"));
        if (c == '/')
            out += '\\';
        else if (c == '%')
            out += "%%";
        else
            out += c;
    }
    // A root keeps its separator, followed by a dot: C:\ becomes C:\. and \ becomes \.
    const std::size_t length = out.size();
    while (!out.empty() && out.back() == '\\') out.pop_back();
    // Only separators that were all trailing and left a drive or nothing get "\.": "C:/" gives
    // "C:\.", "/" gives "\.", "C:" stays as it is, and "D:/x/" gives "D:\x".
    if (out.size() < length && (out.empty() || out.back() == ':')) out += "\\.";
    return out;
}

}  // namespace merrowfen::app
