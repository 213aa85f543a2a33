#include "tuf/storage.hpp"

#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

#include "base/error.hpp"
#include "base/text.hpp"
#include "tuf/errors.hpp"

namespace merrowfen::tuf {

namespace fs = std::filesystem;

std::string quote_name(const std::string& name) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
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
    if (name == "." || name == "..") return name == "." ? "%2E" : "%2E%2E";
    return quote_name(name);
}

std::optional<std::string> read_file_if_present(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

PendingFile::PendingFile(const fs::path& final_path) : final_(final_path) {
    // Beside the final file, so the rename stays on one file system; the name never
    // ends in ".json", so a half-written file is never taken for metadata.
    const std::string stem = "." + base::utf8_of(final_.filename()) + ".part-";
    std::random_device random;
    try {
        for (int attempt = 0; attempt < 100 && !file_; ++attempt) {
            temp_ = final_.parent_path() / base::path_from_utf8(stem + std::to_string(random()));
            file_ = base::OwnedFile::create_new(temp_);
        }
    } catch (const base::FileError& e) {
        throw TufError(std::string("cannot create a temporary file beside ") +
                       base::utf8_of(final_) + ": " + e.what());
    }
    if (!file_) throw TufError("cannot create a temporary file beside " + base::utf8_of(final_));
}

PendingFile::~PendingFile() {
    file_.reset();
    if (!committed_) {
        std::error_code ignored;
        fs::remove(temp_, ignored);
    }
}

void PendingFile::write(std::string_view bytes) {
    try {
        file_->write(bytes);
    } catch (const base::FileError& e) {
        throw TufError(e.what());
    }
}

void PendingFile::commit() {
    try {
        file_->sync_and_close();
    } catch (const base::FileError& e) {
        throw TufError(e.what());
    }
    file_.reset();
    std::error_code error;
    fs::rename(temp_, final_, error);
    if (error)
        throw TufError("cannot rename " + base::utf8_of(temp_) + " to " + base::utf8_of(final_) +
                       ": " + error.message());
    committed_ = true;
}

void write_file_atomically(const fs::path& file, const std::string& bytes) {
    PendingFile pending(file);
    pending.write(bytes);
    pending.commit();
}

}  // namespace merrowfen::tuf
