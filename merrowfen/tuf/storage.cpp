/*
 * Turns role and target names into strings that are usable as a single file name or as a URL part,
 * by percent-encoding them, and reads whole files back from disk.
 */
#include "tuf/storage.hpp"

#include <fstream>
#include <iterator>

#include "tuf/errors.hpp"

namespace merrowfen::tuf {

namespace fs = std::filesystem;

std::string quote_name(const std::string& name) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    // Taking bytes as unsigned char keeps c >> 4 within HEX for bytes above 0x7F; for example " "
    // becomes "%20" and "/" becomes "%2F".
    for (const unsigned char c : name) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

std::string file_name_for(const std::string& name) {
    if (name.empty()) throw FormatError("an empty name cannot name a file");
    // "." is a kept character, so these two names would pass through quote_name unchanged and are
    // encoded here instead.
    if (name == "." || name == "..") return name == "." ? "%2E" : "%2E%2E";
    return quote_name(name);
}

std::optional<std::string> read_file_if_present(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    // A file that is absent or cannot be opened gives nullopt; an empty file gives an empty
    // string.
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace merrowfen::tuf
