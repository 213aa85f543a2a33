// instance_lock.hpp — one program per installation: a lock on a file that the running
// program holds until it ends. The operating system releases it with the process, so a
// crash leaves no stale lock, and the program the update hand-over starts gets it as
// soon as the old one has ended. The file itself stays; only the lock matters. Not
// inherited by child processes.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

namespace merrowfen::base {

class InstanceLock {
  public:
    // The lock on `file` (created when missing), or nothing when another process holds
    // it. Throws FileError when the file cannot be opened or (POSIX) cannot take the
    // holder's PID, and when it is reached through a symbolic link that neither root
    // nor this program's user made.
    static std::optional<InstanceLock> try_acquire(const std::filesystem::path& file);

    InstanceLock(InstanceLock&&) noexcept;
    InstanceLock& operator=(InstanceLock&&) noexcept;
    ~InstanceLock();  // releases the lock

  private:
    struct Handle;  // the platform's open file (instance_lock_*.cpp)
    explicit InstanceLock(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> handle_;
};

}  // namespace merrowfen::base
