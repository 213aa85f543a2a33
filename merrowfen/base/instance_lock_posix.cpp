// POSIX side: flock(2) on an open file description of our own. A second open in the
// same process is refused as well, which keeps the tests honest. The file is opened as
// base/files_posix.hpp opens a file by a fixed name where others may write.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/error.hpp"
#include "base/fd_posix.hpp"
#include "base/files_posix.hpp"
#include "base/instance_lock.hpp"
#include "base/text.hpp"

namespace merrowfen::base {

struct InstanceLock::Handle {
    Fd fd;
};

InstanceLock::InstanceLock(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
InstanceLock::InstanceLock(InstanceLock&&) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&&) noexcept = default;
InstanceLock::~InstanceLock() = default;

std::optional<InstanceLock> InstanceLock::try_acquire(const std::filesystem::path& file) {
    // Beside the installation, in a directory that need not be root's alone: a link
    // planted at the name would have the PID written over the file it points to.
    Fd fd = open_refusing_foreign_links(file, O_RDWR | O_CREAT, 0600, "the lock file");
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::nullopt;
        if (errno != EINTR)
            throw FileError("cannot lock " + utf8_of(file) + ": " +
                            std::error_code(errno, std::system_category()).message());
    }
    // The holder's PID, for a tool that must signal the running program (logrotate asks
    // it to reopen its log). Written only once the lock is ours. A lock file that cannot
    // take it (a full or read-only disk) ends the start: without it the log rotation
    // would never reach this program, and its log would go on into the rotated file.
    const std::string pid = std::to_string(::getpid()) + "\n";
    ssize_t written = -1;
    if (::ftruncate(fd.get(), 0) == 0) {
        do {
            written = ::pwrite(fd.get(), pid.data(), pid.size(), 0);
        } while (written < 0 && errno == EINTR);
    }
    if (written != static_cast<ssize_t>(pid.size()))
        throw FileError("cannot write the lock file " + utf8_of(file) + ": " +
                        (written < 0 ? std::error_code(errno, std::system_category()).message()
                                     : std::string("only part of the PID was written")));
    return InstanceLock(std::make_unique<Handle>(Handle{std::move(fd)}));
}

}  // namespace merrowfen::base
