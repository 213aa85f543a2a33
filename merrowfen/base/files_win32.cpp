// Windows side of the owned files: CreateFileW with no sharing while it is written;
// the file takes the access rights of its directory, which below the user's profile
// or the program's data directory are its owner's and the administrators'. Making a
// symbolic link takes a privilege there that the accounts beside the program lack, so
// a file to append to is opened as the system finds it.
#include <windows.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace merrowfen::base {

namespace fs = std::filesystem;

namespace {

std::string file_problem(const std::string& what, const fs::path& path, DWORD error) {
    return "cannot " + what + " " + utf8_of(path) + ": " +
           std::system_category().message(static_cast<int>(error));
}

// A full disk, a quota used up, a write-protected medium: they may pass while the
// program runs.
bool refused_by_file_system(DWORD error) {
    constexpr DWORD DISK_QUOTA_EXCEEDED = 1295;  // not in mingw-w64's headers
    return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ||
           error == DISK_QUOTA_EXCEEDED || error == ERROR_WRITE_PROTECT;
}

[[noreturn]] void fail(const std::string& what, const fs::path& path, DWORD error) {
    if (refused_by_file_system(error))
        throw FileSystemRefused(file_problem(what, path, error), final_path_of(path));
    throw FileError(file_problem(what, path, error));
}

}  // namespace

struct OwnedFile::Handle {
    HANDLE file = INVALID_HANDLE_VALUE;
    Handle(HANDLE h) : file(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    }
};

OwnedFile::OwnedFile(std::unique_ptr<Handle> handle, fs::path path)
    : handle_(std::move(handle)), path_(std::move(path)) {}
OwnedFile::OwnedFile(OwnedFile&&) noexcept = default;
OwnedFile& OwnedFile::operator=(OwnedFile&&) noexcept = default;
OwnedFile::~OwnedFile() = default;

std::optional<OwnedFile> OwnedFile::create_new(const fs::path& path) {
    // A reparse point at the name counts as taken, and is never followed to create
    // what it points to.
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return std::nullopt;
        fail("create", path, error);
    }
    return OwnedFile(std::make_unique<Handle>(h), path);
}

OwnedFile OwnedFile::replace(const fs::path& path) {
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail("write", path, ::GetLastError());
    return OwnedFile(std::make_unique<Handle>(h), path);
}

OwnedFile OwnedFile::open_to_append(const fs::path& path, std::string_view what) {
    // Appending only, so every write lands at the end; others may read and write it
    // meanwhile, as a log file opened by the C library allows.
    const HANDLE h =
        ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail("open " + std::string(what), path, ::GetLastError());
    return OwnedFile(std::make_unique<Handle>(h), path);
}

void OwnedFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(handle_->file, bytes.data(), chunk, &written, nullptr))
            fail("write", path_, ::GetLastError());
        bytes.remove_prefix(written);
    }
}

std::optional<std::string> OwnedFile::write_or_problem(std::string_view bytes,
                                                       std::size_t& written) noexcept {
    written = 0;
    while (written < bytes.size()) {
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 30));
        DWORD done = 0;
        if (!::WriteFile(handle_->file, bytes.data() + written, chunk, &done, nullptr))
            return file_problem("write", path_, ::GetLastError());
        written += done;
    }
    return std::nullopt;
}

void OwnedFile::set_mode(fs::perms) {
    // Access on Windows is the directory's ACL, inherited when the file was created.
}

void OwnedFile::sync_and_close() {
    if (!::FlushFileBuffers(handle_->file)) fail("write", path_, ::GetLastError());
    const HANDLE h = std::exchange(handle_->file, INVALID_HANDLE_VALUE);
    if (!::CloseHandle(h)) fail("write", path_, ::GetLastError());
}

void sync_directory(const fs::path&) {
    // NTFS journals a rename together with the file's metadata; a directory cannot be
    // flushed on its own.
}

bool readable_by_others(const fs::path&) {
    // Access on Windows is an ACL, not mode bits; a profile's files are private to the
    // user by default, so there is nothing simple to warn about.
    return false;
}

}  // namespace merrowfen::base
