/*
 * Byte-level text helpers: UTF-8 conversion of paths, trimming, a UTF-8 validity check and Base64
 * encoding.
 */
#include "base/text.hpp"

#include <cstdint>
#include <cstring>

namespace merrowfen::base {

std::string utf8_of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    // Copies the UTF-8 bytes unchanged into a char string; path_from_utf8 does the reverse.
    return {text.begin(), text.end()};
}

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::u8string(text.begin(), text.end());
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view SPACE = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(SPACE);
    // Empty or all-white-space text gives an empty view.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(SPACE);
    return text.substr(first, last - first + 1);
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Most text is ASCII: eight bytes at a time while it is.
        if (std::uint64_t word; i + sizeof word <= bytes.size()) {
            // memcpy reads the eight bytes without needing an aligned load; the mask tests the top
            // bit of each byte.
            std::memcpy(&word, bytes.data() + i, sizeof word);
            if ((word & 0x8080808080808080u) == 0) {
                i += sizeof word;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t extra = 0;
        char32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The lead byte needs extra more bytes: a lone C3 as the last byte gives i + 1 == size, so
        // the text is refused.
        if (i + extra >= bytes.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(bytes[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        constexpr char32_t MIN_FOR_LENGTH[] = {0, 0x80, 0x800, 0x10000};
        // Refuses overlong forms (C0 80 decodes to 0, under 0x80), values past U+10FFFF such as
        // those from an F5 lead byte, and UTF-16 surrogates.
        if (cp < MIN_FOR_LENGTH[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

std::string base64_encode(std::string_view bytes) {
    static constexpr char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Each full group of three bytes becomes four characters of six bits each.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += ALPHABET[v >> 18 & 63];
        out += ALPHABET[v >> 12 & 63];
        out += ALPHABET[v >> 6 & 63];
        out += ALPHABET[v & 63];
    }
    // One or two bytes left are padded with '=' to four characters: "M" gives TQ==, and two bytes
    // give three characters and one '='.
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += ALPHABET[v >> 18 & 63];
        out += ALPHABET[v >> 12 & 63];
        out += i + 1 < bytes.size() ? ALPHABET[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace merrowfen::base
