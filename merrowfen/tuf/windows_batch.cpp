/*
 * Text helpers for the install script: fill_template substitutes named fields in one left-to-right
 * pass, and with_crlf rewrites line ends for cmd.
 */
#include "tuf/windows_batch.hpp"

#include "tuf/errors.hpp"

namespace merrowfen::tuf {

std::string fill_template(std::string_view text, const std::map<std::string, std::string>& fields) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A doubled brace yields one literal brace, so "{{x}}" gives "{x}"; a lone "}" falls
        // through and is copied as is.
        if ((c == '{' || c == '}') && i + 1 < text.size() && text[i + 1] == c) {
            out += c;
            ++i;
        } else if (c == '{') {
            const auto end = text.find('}', i);
            if (end == std::string_view::npos)
                throw FormatError("the batch template has an open {");
            const std::string name(text.substr(i + 1, end - i - 1));
            const auto it = fields.find(name);
            if (it == fields.end())
                throw FormatError("the batch template names the field " + name + ", not supplied");
            // The value is inserted verbatim and never rescanned for fields.
            out += it->second;
            i = end;
        } else {
            out += c;
        }
    }
    return out;
}

std::string with_crlf(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An existing CR LF loses its CR here and gets it back below, so "a\r\nb\n" becomes
        // "a\r\nb\r\n" without doubling; a lone CR is kept.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (text[i] == '\n') out += '\r';
        out += text[i];
    }
    return out;
}

}  // namespace merrowfen::tuf
