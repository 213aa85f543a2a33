// files.hpp — the file operations the standard library lacks: files created for their
// owner only, under names nobody else can have prepared, made durable before they are
// used; a file replaced whole by a rename; a file opened for appending that is never
// reached through a symbolic link someone else planted; and whether a file can be read
// by other users. The program runs as root beside directories that other accounts may
// write (the status file's), so none of these follows a link that such an account
// could have planted, or writes to a name it did not just create itself. Each
// OwnedFile and PendingFile belongs to one thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace merrowfen::base {

inline constexpr std::filesystem::perms OWNER_ONLY =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

class OwnedFile {
  public:
    // A new file at `path`, readable and writable by its owner only; nothing when the
    // name exists already, as a file or as a link of any kind (a link is never
    // followed). Throws FileError for every other failure.
    static std::optional<OwnedFile> create_new(const std::filesystem::path& path);
    // A new file in `directory` named `prefix`, twelve random letters and digits, then
    // `suffix`, as create_new() makes it; names already taken are passed over. Throws
    // FileError when the directory cannot take a file or no free name turns up.
    static OwnedFile create_unique(const std::filesystem::path& directory, std::string_view prefix,
                                   std::string_view suffix);
    // The file at `path`, emptied or created, readable by its owner only from now on.
    // Throws FileError.
    static OwnedFile replace(const std::filesystem::path& path);
    // The file at `path` for appending, created for its owner only when missing. A
    // symbolic link on the way is followed only when root or this program's own user
    // made it (an administrator's link of the log to another disk), and it must still
    // be that link once the file is open; a link of anyone else, or a file that is not
    // a plain one of a single name, is refused. `what` names the file in messages
    // ("the log file"). Throws FileError naming the path.
    static OwnedFile open_to_append(const std::filesystem::path& path, std::string_view what);

    OwnedFile(OwnedFile&&) noexcept;
    OwnedFile& operator=(OwnedFile&&) noexcept;
    ~OwnedFile();  // closes it; the file itself stays

    const std::filesystem::path& path() const noexcept { return path_; }
    // Throws FileError.
    void write(std::string_view bytes);
    // Like write(), but what went wrong comes back as text instead of a FileError, with
    // how many bytes did reach the file: for the log, which cannot report its own
    // failure through itself. Nothing when everything was written.
    std::optional<std::string> write_or_problem(std::string_view bytes,
                                                std::size_t& written) noexcept;
    // Gives the open file these modes (POSIX; Windows files take their directory's
    // access rights). Set on the open file, never by name: the name may be someone
    // else's link by now. Throws FileError.
    void set_mode(std::filesystem::perms mode);
    // Flushed to the disk and closed, so a rename that follows never exposes an empty
    // or partial file after a crash. Throws FileError.
    void sync_and_close();

  private:
    struct Handle;  // the platform's handle (files_*.cpp)
    OwnedFile(std::unique_ptr<Handle> handle, std::filesystem::path path);
    std::unique_ptr<Handle> handle_;
    std::filesystem::path path_;
};

// A file written beside its final name and renamed over it only when complete, so a
// reader sees the old file or the new one, never a part. The temporary name is
// "." + the final name + ".tmp-" + random letters: made by OwnedFile::create_unique,
// hidden, and never ending in the final name's extension (".json", ".prom"), so nobody
// that looks for those takes a half-written file. Removed when dropped before commit().
class PendingFile {
  public:
    // Throws FileError.
    explicit PendingFile(const std::filesystem::path& final_path);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    const std::filesystem::path& temporary_path() const noexcept { return temporary_; }
    // Throws FileError.
    void write(std::string_view bytes);
    // The file made durable with `mode` (set on the open file), closed and renamed
    // over the final name (a link there is replaced, never followed), then the
    // directory made durable. Throws FileError; the temporary file is gone either way.
    void commit(std::filesystem::perms mode = OWNER_ONLY);

  private:
    std::filesystem::path final_;
    std::filesystem::path temporary_;
    std::optional<OwnedFile> file_;
    bool committed_ = false;
};

// What PendingFiles left in `directory` when the process died before their commit():
// the hidden temporaries of `final_name`, or of any name when it is empty (a directory
// only this program writes). Removed by name, a link never followed; an entry that
// cannot be removed stays. Returns how many were removed. Call it while no PendingFile
// of this process is open there (at start).
std::size_t remove_pending_leftovers(const std::filesystem::path& directory,
                                     std::string_view final_name = {});

// The file that `path` is written for: the final name when `path` is a PendingFile's
// temporary, else `path` itself.
std::filesystem::path final_path_of(const std::filesystem::path& path);

// `file` replaced by one that holds exactly `bytes` with `mode`, by a PendingFile.
// Throws FileError.
void write_file_atomically(const std::filesystem::path& file, std::string_view bytes,
                           std::filesystem::perms mode = OWNER_ONLY);

// The directory's entries made durable (a rename into it survives a crash); nothing
// on Windows, whose file systems keep renames with the file. Throws FileError.
void sync_directory(const std::filesystem::path& directory);

// True when users other than the owner may read `file` (POSIX group or other bits).
// False when it cannot be told.
bool readable_by_others(const std::filesystem::path& file);

}  // namespace merrowfen::base
