#include "base/console_log.hpp"

#include <system_error>
#include <utility>

namespace merrowfen::base {

namespace fs = std::filesystem;

fs::path rotated_name(const fs::path& file, int n) {
    fs::path name = file;
    name += "." + std::to_string(n);
    return name;
}

RotatingFile::RotatingFile(fs::path file, std::uintmax_t max_bytes, int kept)
    : file_(std::move(file)), max_bytes_(max_bytes), kept_(kept) {
    out_ = OwnedFile::open_to_append(file_, "the console log");
    std::error_code error;
    const auto size = fs::file_size(file_, error);
    size_ = error ? 0 : size;
}

void RotatingFile::write(std::string_view bytes) {
    if (bytes.empty()) return;
    if (size_ > 0 && size_ + bytes.size() > max_bytes_) rotate();
    out_->write(bytes);
    size_ += bytes.size();
}

// Closed before it is moved: Windows moves no open file. A move that fails (a reader
// holds the old file open) leaves the file where it is; it is appended to further.
void RotatingFile::rotate() {
    out_.reset();
    std::error_code ignored;
    fs::remove(rotated_name(file_, kept_), ignored);
    for (int n = kept_ - 1; n >= 1; --n)
        fs::rename(rotated_name(file_, n), rotated_name(file_, n + 1), ignored);
    std::error_code moved;
    if (kept_ > 0) {
        fs::rename(file_, rotated_name(file_, 1), moved);
    } else {
        fs::remove(file_, moved);
    }
    out_ = OwnedFile::open_to_append(file_, "the console log");
    const auto size = fs::file_size(file_, ignored);
    size_ = ignored ? 0 : size;
}

}  // namespace merrowfen::base
