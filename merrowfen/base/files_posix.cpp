// POSIX side of the owned files: open(2) with mode 0600 and close-on-exec, fsync before
// close.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/error.hpp"
#include "base/fd_posix.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace merrowfen::base {

namespace fs = std::filesystem;

namespace {

FileError file_error(const std::string& what, const fs::path& path, int error) {
    return FileError("cannot " + what + " " + utf8_of(path) + ": " +
                     std::error_code(error, std::system_category()).message());
}

}  // namespace

struct OwnedFile::Handle {
    Fd fd;
};

OwnedFile::OwnedFile(std::unique_ptr<Handle> handle, fs::path path)
    : handle_(std::move(handle)), path_(std::move(path)) {}
OwnedFile::OwnedFile(OwnedFile&&) noexcept = default;
OwnedFile& OwnedFile::operator=(OwnedFile&&) noexcept = default;
OwnedFile::~OwnedFile() = default;

std::optional<OwnedFile> OwnedFile::create_new(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) return std::nullopt;
    if (fd < 0) throw file_error("create", path, errno);
    return OwnedFile(std::make_unique<Handle>(Handle{Fd(fd)}), path);
}

OwnedFile OwnedFile::replace(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw file_error("write", path, errno);
    // An existing file keeps its mode through O_TRUNC; it holds a secret from now on.
    if (::fchmod(fd.get(), 0600) != 0) throw file_error("restrict", path, errno);
    return OwnedFile(std::make_unique<Handle>(Handle{std::move(fd)}), path);
}

void OwnedFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(handle_->fd.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw file_error("write", path_, errno);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void OwnedFile::sync_and_close() {
    if (::fsync(handle_->fd.get()) != 0) throw file_error("write", path_, errno);
    // close() reports what the disk refused late (NFS, quota); the descriptor is gone
    // either way.
    if (::close(handle_->fd.release()) != 0) throw file_error("write", path_, errno);
}

bool readable_by_others(const fs::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

}  // namespace merrowfen::base
