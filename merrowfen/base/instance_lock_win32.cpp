// Windows side: LockFileEx on a handle of our own; other readers and writers may open
// the file, only its lock is exclusive.
#include "base/error.hpp"
#include "base/instance_lock.hpp"
#include "base/text.hpp"
#include "base/win32.hpp"

namespace merrowfen::base {

// Takes the instance lock by opening the file (created when missing) with read, write and delete
// sharing, so other processes can still open it, and then locking one byte exclusively without
// waiting. Handle keeps that open handle, and the lock lasts as long as the handle stays open
// inside the InstanceLock that owns it.
struct InstanceLock::Handle {
    win32::Handle file;
};

InstanceLock::InstanceLock(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
InstanceLock::InstanceLock(InstanceLock&&) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&&) noexcept = default;
InstanceLock::~InstanceLock() = default;

std::optional<InstanceLock> InstanceLock::try_acquire(const std::filesystem::path& file) {
    win32::Handle handle(::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle) throw FileError(win32::error_text("cannot open the lock file " + utf8_of(file)));
    // A zeroed OVERLAPPED starts the locked range at offset 0. One byte is enough because every
    // instance locks the same one.
    OVERLAPPED whole_file{};
    if (!::LockFileEx(handle.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                      &whole_file)) {
        const DWORD error = ::GetLastError();
        // A lock held by another process means the program already runs, so the result is nothing
        // rather than an error.
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return std::nullopt;
        throw FileError(win32::error_text("cannot lock " + utf8_of(file), error));
    }
    return InstanceLock(std::make_unique<Handle>(Handle{std::move(handle)}));
}

}  // namespace merrowfen::base
