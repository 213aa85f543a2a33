// POSIX side of the owned files: open(2) with mode 0600, close-on-exec and never through
// a link of someone else's, fchmod and fsync on the descriptor before close.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "base/error.hpp"
#include "base/fd_posix.hpp"
#include "base/files.hpp"
#include "base/files_posix.hpp"
#include "base/text.hpp"

namespace merrowfen::base {

namespace fs = std::filesystem;

namespace {

std::string reason(int error) {
    return std::error_code(error, std::system_category()).message();
}

// A full disk, a quota used up, a read-only mount: they may pass while the program runs.
bool refused_by_file_system(int error) {
    return error == ENOSPC || error == EDQUOT || error == EROFS;
}

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
    const std::string message = "cannot " + what + " " + utf8_of(path) + ": " + reason(error);
    if (refused_by_file_system(error)) throw FileSystemRefused(message, final_path_of(path));
    throw FileError(message);
}

// The kernel allows 40; a chain longer than a few links is no administrator's.
constexpr std::size_t MAX_FOLLOWED_LINKS = 8;

struct FollowedLink {
    fs::path path;
    dev_t device;
    ino_t inode;
    uid_t owner;
};

// Still the link that was followed: one that was removed and made anew, even with the
// same text, is someone else's now.
bool unchanged(const FollowedLink& link) {
    struct stat now {};
    return ::lstat(link.path.c_str(), &now) == 0 && S_ISLNK(now.st_mode) &&
           now.st_dev == link.device && now.st_ino == link.inode && now.st_uid == link.owner;
}

// A link the program may follow out of a directory that others may write: one that
// only root or the program's own user could have made, and either could write the
// file it points to anyway.
bool trusted_owner(uid_t owner) {
    return owner == 0 || owner == ::geteuid();
}

// Refuses what the open file must not be; the chain of links is checked again only now,
// since it could have been swapped between the lstat() and the open().
void check_opened(int fd, const fs::path& file, const std::vector<FollowedLink>& links,
                  const std::string& name) {
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) throw FileError("cannot inspect " + name + ": " + reason(errno));
    // A FIFO would hold every write up; a device only root can make (an administrator's
    // /dev/null) is fine.
    if (!S_ISREG(opened.st_mode) && !S_ISCHR(opened.st_mode))
        throw FileError("refusing to open " + name + ": it is neither a plain file nor a device");
    if (opened.st_nlink > 1)
        throw FileError("refusing to open " + name + ": the file has " +
                        std::to_string(opened.st_nlink) + " names (hard links)");
    for (const auto& link : links)
        if (!unchanged(link))
            throw FileError("refusing to open " + name + ": the symbolic link " +
                            utf8_of(link.path) + " changed while it was followed");
    if (!links.empty()) {
        struct stat named {};
        if (::stat(file.c_str(), &named) != 0 || named.st_dev != opened.st_dev ||
            named.st_ino != opened.st_ino)
            throw FileError("refusing to open " + name +
                            ": the name no longer leads to the file that was opened");
    }
}

}  // namespace

Fd open_refusing_foreign_links(const fs::path& file, int flags, mode_t mode,
                               std::string_view what) {
    const std::string name = std::string(what) + " " + utf8_of(file);
    std::vector<FollowedLink> links;
    fs::path current = file;
    for (;;) {
        // Non-blocking only while it opens: a FIFO planted at the name must not hold the
        // program up before it is refused.
        Fd fd(::open(current.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
        if (fd.get() >= 0) {
            check_opened(fd.get(), file, links, name);
            const int status = ::fcntl(fd.get(), F_GETFL);
            if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
                throw FileError("cannot open " + name + ": fcntl: " + reason(errno));
            return fd;
        }
        const int error = errno;
        if (error != ELOOP) throw FileError("cannot open " + name + ": " + reason(error));
        struct stat link {};
        if (::lstat(current.c_str(), &link) != 0)
            throw FileError("cannot open " + name + ": " + reason(error));
        if (!S_ISLNK(link.st_mode))
            throw FileError("cannot open " + name + ": " + utf8_of(current) +
                            " changed while it was opened");
        if (!trusted_owner(link.st_uid))
            throw FileError("refusing to open " + name + ": " + utf8_of(current) +
                            " is a symbolic link of uid " + std::to_string(link.st_uid) +
                            ", and only links of root or of uid " + std::to_string(::geteuid()) +
                            " (this program) are followed");
        if (links.size() == MAX_FOLLOWED_LINKS)
            throw FileError("cannot open " + name + ": more than " +
                            std::to_string(MAX_FOLLOWED_LINKS) + " symbolic links");
        std::error_code read_error;
        const fs::path target = fs::read_symlink(current, read_error);
        if (read_error)
            throw FileError("cannot open " + name + ": cannot read the link " + utf8_of(current) +
                            ": " + read_error.message());
        links.push_back({current, link.st_dev, link.st_ino, link.st_uid});
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
}

struct OwnedFile::Handle {
    Fd fd;
};

OwnedFile::OwnedFile(std::unique_ptr<Handle> handle, fs::path path)
    : handle_(std::move(handle)), path_(std::move(path)) {}
OwnedFile::OwnedFile(OwnedFile&&) noexcept = default;
OwnedFile& OwnedFile::operator=(OwnedFile&&) noexcept = default;
OwnedFile::~OwnedFile() = default;

std::optional<OwnedFile> OwnedFile::create_new(const fs::path& path) {
    // O_EXCL fails on a link at the name as well, wherever it points; O_NOFOLLOW says so
    // once more.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) return std::nullopt;
    if (fd < 0) fail("create", path, errno);
    return OwnedFile(std::make_unique<Handle>(Handle{Fd(fd)}), path);
}

OwnedFile OwnedFile::replace(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) fail("write", path, errno);
    // An existing file keeps its mode through O_TRUNC; it holds a secret from now on.
    if (::fchmod(fd.get(), 0600) != 0) fail("restrict", path, errno);
    return OwnedFile(std::make_unique<Handle>(Handle{std::move(fd)}), path);
}

OwnedFile OwnedFile::open_to_append(const fs::path& path, std::string_view what) {
    Fd fd = open_refusing_foreign_links(path, O_WRONLY | O_APPEND | O_CREAT, 0600, what);
    return OwnedFile(std::make_unique<Handle>(Handle{std::move(fd)}), path);
}

void OwnedFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(handle_->fd.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("write", path_, errno);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::optional<std::string> OwnedFile::write_or_problem(std::string_view bytes,
                                                       std::size_t& written) noexcept {
    written = 0;
    while (written < bytes.size()) {
        const ssize_t n =
            ::write(handle_->fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return "cannot write " + utf8_of(path_) + ": " + reason(errno);
        written += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

void OwnedFile::set_mode(fs::perms mode) {
    if (::fchmod(handle_->fd.get(), static_cast<mode_t>(mode)) != 0)
        fail("set the modes of", path_, errno);
}

void OwnedFile::sync_and_close() {
    if (::fsync(handle_->fd.get()) != 0) fail("write", path_, errno);
    // close() reports what the disk refused late (NFS, quota); the descriptor is gone
    // either way.
    if (::close(handle_->fd.release()) != 0) fail("write", path_, errno);
}

void sync_directory(const fs::path& directory) {
    const fs::path name = directory.empty() ? fs::path(".") : directory;
    Fd fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) fail("open the directory", name, errno);
    // Some file systems cannot sync a directory (EINVAL); theirs is as durable as it gets.
    if (::fsync(fd.get()) != 0 && errno != EINVAL) fail("sync the directory", name, errno);
}

bool readable_by_others(const fs::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

}  // namespace merrowfen::base
