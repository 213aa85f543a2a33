// files.hpp — the file operations the standard library lacks: a file created for its
// owner only and made durable before it is used, and whether a file can be read by
// other users. Each OwnedFile belongs to one thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace merrowfen::base {

class OwnedFile {
  public:
    // A new file at `path`, readable and writable by its owner only; nothing when the
    // path exists already. Throws FileError for every other failure.
    static std::optional<OwnedFile> create_new(const std::filesystem::path& path);
    // The file at `path`, emptied or created, readable by its owner only from now on.
    // Throws FileError.
    static OwnedFile replace(const std::filesystem::path& path);

    OwnedFile(OwnedFile&&) noexcept;
    OwnedFile& operator=(OwnedFile&&) noexcept;
    ~OwnedFile();  // closes it; the file itself stays

    // Throws FileError.
    void write(std::string_view bytes);
    // Flushed to the disk and closed, so a rename that follows never exposes an empty
    // or partial file after a crash. Throws FileError.
    void sync_and_close();

  private:
    struct Handle;  // the platform's handle (files_*.cpp)
    OwnedFile(std::unique_ptr<Handle> handle, std::filesystem::path path);
    std::unique_ptr<Handle> handle_;
    std::filesystem::path path_;
};

// True when users other than the owner may read `file` (POSIX group or other bits).
// False when it cannot be told.
bool readable_by_others(const std::filesystem::path& file);

}  // namespace merrowfen::base
