/*
 * Unpacks and packs release archives through the libarchive function table. unpack_release reads
 * gzip tar entries one at a time. For each, check_entry rejects anything but relative plain files
 * and directories, Budget counts entries and written bytes against UnpackLimits, and the name is
 * rewritten to an absolute path under the canonical destination with program_mode forced before
 * libarchive writes it to disk. A Cleanup guard removes the destination unless every step
 * succeeded. pack_release walks a source tree in sorted order and writes each directory and
 * regular file as restricted pax, with its mode, size and whole-second mtime.
 */
#include "tuf/archive.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "base/text.hpp"
#include "tuf/archive_api.hpp"
#include "tuf/errors.hpp"

namespace merrowfen::tuf {

namespace fs = std::filesystem;

namespace {

// Deleters free each libarchive handle through the same table that made it, on every exit path
// including throws.
struct ReadFree {
    void operator()(archive* a) const noexcept { libarchive().read_free(a); }
};
struct WriteFree {
    void operator()(archive* a) const noexcept { libarchive().write_free(a); }
};
struct EntryFree {
    void operator()(archive_entry* e) const noexcept { libarchive().entry_free(e); }
};

// libarchive takes file names as bytes on POSIX and as UTF-16 on Windows: the overload
// for the platform's path characters is the one used.
[[maybe_unused]] int open_archive(archive* a, const char* file) {
    // 1 << 16 is a 65536-byte read block.
    return libarchive().read_open_filename(a, file, 1 << 16);
}
[[maybe_unused]] int open_archive(archive* a, const wchar_t* file) {
    return libarchive().read_open_filename_w(a, file, 1 << 16);
}
[[maybe_unused]] int create_archive(archive* a, const char* file) {
    return libarchive().write_open_filename(a, file);
}
[[maybe_unused]] int create_archive(archive* a, const wchar_t* file) {
    return libarchive().write_open_filename_w(a, file);
}
[[maybe_unused]] void set_disk_path(archive_entry* entry, const char* file) {
    libarchive().entry_copy_pathname(entry, file);
}
[[maybe_unused]] void set_disk_path(archive_entry* entry, const wchar_t* file) {
    libarchive().entry_copy_pathname_w(entry, file);
}

std::string error_of(archive* a) {
    const char* text = libarchive().error_string(a);
    // error_string can yield null, so a fixed text is used then.
    return text ? text : "unknown libarchive error";
}

// The program's own modes whatever the archive says: directories and executables 0755,
// other files 0644. No set-id or sticky bits, nothing writable by others, and no
// directory that its owner cannot enter.
int program_mode(archive_entry* entry) {
    if (libarchive().entry_filetype(entry) == AE_IFDIR) return 0755;
    // The archived perm bits only decide whether any execute bit is set: 0744 and 0700 give 0755,
    // 0640 gives 0644.
    return (libarchive().entry_perm(entry) & 0111) != 0 ? 0755 : 0644;
}

// Throws FormatError for the first rule an entry breaks. It looks only at the header, so it runs
// before anything of the entry is written.
void check_entry(archive_entry* entry) {
    const char* name = libarchive().entry_pathname(entry);
    if (!name) throw FormatError("the release archive has an entry without a name");
    const fs::path path = base::path_from_utf8(name);
    // The check is per path component: "a/../b" is refused, while a name like "a..b" passes.
    for (const auto& part : path)
        if (part == "..")
            throw FormatError(std::string("the release archive has an entry with ..: ") + name);
    if (path.is_absolute())
        throw FormatError(std::string("the release archive has an absolute path: ") + name);
    const auto type = libarchive().entry_filetype(entry);
    const auto normal = path.lexically_normal();
    // A name that normalizes to the release directory itself is accepted only as a directory
    // entry.
    if ((normal.empty() || normal == ".") && type != AE_IFDIR)
        throw FormatError("the release archive names the release directory itself as a file");
    // A hard-link entry is caught by its link target, whatever file type its header gives.
    if (libarchive().entry_hardlink(entry))
        throw FormatError(std::string("the release archive has a hard link: ") + name);
    if (type == AE_IFLNK)
        throw FormatError(std::string("the release archive has a symbolic link: ") + name);
    // Anything left that is neither a regular file nor a directory, such as a device, FIFO or
    // socket, is refused.
    if (type != AE_IFREG && type != AE_IFDIR)
        throw FormatError(std::string("the release archive has a special file: ") + name);
}

// Counts what an archive makes on disk. The sizes its headers declare may lie, so the
// bytes are counted as they are written, sparse gaps included.
struct Budget {
    const UnpackLimits& limits;
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;

    // Counted after check_entry, so with the default of 4096 the 4097th accepted entry throws.
    void add_entry() {
        if (++entries > limits.max_entries)
            throw FormatError("the release archive has more than " +
                              std::to_string(limits.max_entries) + " entries");
    }
    // Only bytes past the furthest end so far are added. Blocks [0,10) then [1000,1010) add 10 and
    // then 1000, the gap included; a block ending at or before the previous end adds nothing.
    void add_extent(std::uint64_t previous_end, std::uint64_t end) {
        if (end <= previous_end) return;
        bytes += end - previous_end;
        if (bytes > limits.max_total_bytes)
            throw FormatError("the release archive unpacks to more than " +
                              std::to_string(limits.max_total_bytes) + " bytes");
    }
};

}  // namespace

void unpack_release(const fs::path& archive_file, const fs::path& destination,
                    const UnpackLimits& limits) {
    // symlink_status also sees a dangling link at the destination, which exists() alone would
    // miss.
    if (fs::exists(fs::symlink_status(destination)))
        throw TufError(base::utf8_of(destination) + " exists already");
    std::unique_ptr<archive, ReadFree> in(libarchive().read_new());
    // Only gzip and tar are enabled, so any other compression or format fails at open or at the
    // first header.
    libarchive().read_support_filter_gzip(in.get());
    libarchive().read_support_format_tar(in.get());
    if (open_archive(in.get(), archive_file.c_str()) != ARCHIVE_OK)
        throw FormatError("cannot open the release archive " + base::utf8_of(archive_file) + ": " +
                          error_of(in.get()));
    // The guard's dir is the full destination, so its removal takes everything made below it.
    fs::create_directories(destination);
    // Whatever went wrong, a half-unpacked release is not left behind.
    struct Cleanup {
        fs::path dir;
        bool keep = false;
        ~Cleanup() {
            std::error_code ignored;
            if (!keep) fs::remove_all(dir, ignored);
        }
    } cleanup{destination};
    // Entries are placed by absolute name below the resolved destination (the working
    // directory is never changed): libarchive refuses to write through any symbolic link
    // on the way, so links above the destination (/opt -> var/opt) must be gone from it.
    const fs::path root = fs::canonical(destination);

    std::unique_ptr<archive, WriteFree> out(libarchive().write_disk_new());
    // No ARCHIVE_EXTRACT_OWNER: everything belongs to whoever runs the update.
    libarchive().write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                       ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                       ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    Budget budget{limits};
    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = libarchive().read_next_header(in.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) throw FormatError("broken release archive: " + error_of(in.get()));
        // The entry is checked before it is counted or written, so a refused entry leaves nothing
        // of itself on disk.
        check_entry(entry);
        budget.add_entry();
        const std::string name = libarchive().entry_pathname(entry);
        // check_entry has ruled out absolute names and "..", so root / name stays below root.
        set_disk_path(entry, (root / base::path_from_utf8(name)).c_str());
        libarchive().entry_set_perm(entry, program_mode(entry));
        if (libarchive().write_header(out.get(), entry) != ARCHIVE_OK)
            throw FormatError("cannot unpack " + name + ": " + error_of(out.get()));
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        // Reset per entry, because offsets within each entry start again at zero.
        std::uint64_t end = 0;
        for (;;) {
            const int r = libarchive().read_data_block(in.get(), &block, &size, &offset);
            if (r == ARCHIVE_EOF) break;
            if (r != ARCHIVE_OK) throw FormatError("broken release archive: " + error_of(in.get()));
            const std::uint64_t block_end = static_cast<std::uint64_t>(offset) + size;
            // The budget is charged before the block is written, so the block that crosses the
            // limit never reaches disk.
            budget.add_extent(end, block_end);
            end = std::max(end, block_end);
            if (libarchive().write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
                throw FormatError("cannot unpack " + name + ": " + error_of(out.get()));
        }
        if (libarchive().write_finish_entry(out.get()) != ARCHIVE_OK)
            throw FormatError("cannot unpack " + name + ": " + error_of(out.get()));
    }
    if (libarchive().write_close(out.get()) != ARCHIVE_OK)
        throw FormatError("cannot finish unpacking: " + error_of(out.get()));
    // The destination is kept only after write_close succeeded; every throw above leaves keep
    // false.
    cleanup.keep = true;
}

void pack_release(const fs::path& source, const fs::path& archive_file) {
    std::unique_ptr<archive, WriteFree> out(libarchive().write_new());
    libarchive().write_add_filter_gzip(out.get());
    libarchive().write_set_format_pax_restricted(out.get());
    if (create_archive(out.get(), archive_file.c_str()) != ARCHIVE_OK)
        throw TufError("cannot create " + base::utf8_of(archive_file) + ": " + error_of(out.get()));
    std::vector<fs::path> files;
    // Sorting makes the archive order reproducible and puts each directory before its contents,
    // since a path sorts before any path that extends it.
    for (const auto& e : fs::recursive_directory_iterator(source)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::error_code error;
        // symlink_status does not follow links, so a link is seen as a link and refused below.
        const fs::file_status status = fs::symlink_status(file, error);
        if (error) throw TufError("cannot read " + base::utf8_of(file) + ": " + error.message());
        const bool regular = fs::is_regular_file(status);
        if (!regular && !fs::is_directory(status))
            throw TufError("a release holds only directories and regular files, not " +
                           base::utf8_of(file));
        std::unique_ptr<archive_entry, EntryFree> entry(libarchive().entry_new());
        libarchive().entry_set_filetype(entry.get(), regular ? AE_IFREG : AE_IFDIR);
        // Only the source's permission bits are recorded; owners are not.
        libarchive().entry_set_perm(entry.get(),
                                    static_cast<int>(status.permissions() & fs::perms::mask));
        if (regular)
            libarchive().entry_set_size(entry.get(), static_cast<la_int64_t>(fs::file_size(file)));
        // Converted to system time and cut to whole seconds, with nanoseconds zero.
        const auto modified = std::chrono::file_clock::to_sys(fs::last_write_time(file));
        libarchive().entry_set_mtime(
            entry.get(),
            static_cast<time_t>(
                std::chrono::floor<std::chrono::seconds>(modified).time_since_epoch().count()),
            0);
        // Names inside the archive always use "/", whatever the packing system uses.
        const std::u8string name = file.lexically_relative(source).generic_u8string();
        // The UTF-8 bytes are passed on unchanged as a char string.
        libarchive().entry_copy_pathname(entry.get(),
                                         std::string(name.begin(), name.end()).c_str());
        if (libarchive().write_header(out.get(), entry.get()) != ARCHIVE_OK)
            throw TufError("cannot pack " + base::utf8_of(file) + ": " + error_of(out.get()));
        if (regular) {
            std::ifstream in(file, std::ios::binary);
            std::vector<char> buffer(1 << 16);
            // The last read sets eof but can still have read a partial block, which gcount reports
            // and which is written before the loop ends.
            while (in) {
                in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                if (in.gcount() > 0)
                    libarchive().write_data(out.get(), buffer.data(),
                                            static_cast<size_t>(in.gcount()));
            }
        }
    }
    // Errors in finishing the compressed stream surface here.
    if (libarchive().write_close(out.get()) != ARCHIVE_OK)
        throw TufError("cannot finish " + base::utf8_of(archive_file) + ": " + error_of(out.get()));
}

}  // namespace merrowfen::tuf
