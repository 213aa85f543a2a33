#include "tuf/storage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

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
    std::string pattern =
        (final_.parent_path() / ("." + final_.filename().string() + ".part-XXXXXX")).string();
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0)
        throw TufError("cannot create a temporary file beside " + final_.string() + ": " +
                       std::error_code(errno, std::system_category()).message());
    temp_ = pattern;
}

PendingFile::~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) {
        std::error_code ignored;
        fs::remove(temp_, ignored);
    }
}

void PendingFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw TufError("cannot write " + temp_.string() + ": " +
                           std::error_code(errno, std::system_category()).message());
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void PendingFile::commit() {
    if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
        fd_ = -1;
        throw TufError("cannot write " + temp_.string());
    }
    fd_ = -1;
    std::error_code error;
    fs::rename(temp_, final_, error);
    if (error)
        throw TufError("cannot rename " + temp_.string() + " to " + final_.string() + ": " +
                       error.message());
    committed_ = true;
}

void write_file_atomically(const fs::path& file, const std::string& bytes) {
    PendingFile pending(file);
    pending.write(bytes);
    pending.commit();
}

}  // namespace merrowfen::tuf
