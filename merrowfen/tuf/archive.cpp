#include "tuf/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "tuf/errors.hpp"

namespace merrowfen::tuf {

namespace fs = std::filesystem;

namespace {

struct ReadFree {
    void operator()(archive* a) const noexcept { archive_read_free(a); }
};
struct WriteFree {
    void operator()(archive* a) const noexcept { archive_write_free(a); }
};
struct EntryFree {
    void operator()(archive_entry* e) const noexcept { archive_entry_free(e); }
};

std::string error_of(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown libarchive error";
}

// The program's own modes whatever the archive says: directories and executables 0755,
// other files 0644. No set-id or sticky bits, nothing writable by others, and no
// directory that its owner cannot enter.
mode_t program_mode(archive_entry* entry) {
    if (archive_entry_filetype(entry) == AE_IFDIR) return 0755;
    return (archive_entry_perm(entry) & 0111) != 0 ? 0755 : 0644;
}

void check_entry(archive_entry* entry) {
    const char* name = archive_entry_pathname(entry);
    if (!name) throw FormatError("the release archive has an entry without a name");
    const fs::path path(name);
    for (const auto& part : path)
        if (part == "..")
            throw FormatError(std::string("the release archive has an entry with ..: ") + name);
    if (path.is_absolute())
        throw FormatError(std::string("the release archive has an absolute path: ") + name);
    const auto type = archive_entry_filetype(entry);
    const auto normal = path.lexically_normal();
    if ((normal.empty() || normal == ".") && type != AE_IFDIR)
        throw FormatError("the release archive names the release directory itself as a file");
    if (archive_entry_hardlink(entry))
        throw FormatError(std::string("the release archive has a hard link: ") + name);
    if (type == AE_IFLNK)
        throw FormatError(std::string("the release archive has a symbolic link: ") + name);
    if (type != AE_IFREG && type != AE_IFDIR)
        throw FormatError(std::string("the release archive has a special file: ") + name);
}

// Counts what an archive makes on disk. The sizes its headers declare may lie, so the
// bytes are counted as they are written, sparse gaps included.
struct Budget {
    const UnpackLimits& limits;
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;

    void add_entry() {
        if (++entries > limits.max_entries)
            throw FormatError("the release archive has more than " +
                              std::to_string(limits.max_entries) + " entries");
    }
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
    if (fs::exists(fs::symlink_status(destination)))
        throw TufError(destination.string() + " exists already");
    std::unique_ptr<archive, ReadFree> in(archive_read_new());
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    if (archive_read_open_filename(in.get(), archive_file.c_str(), 1 << 16) != ARCHIVE_OK)
        throw FormatError("cannot open the release archive " + archive_file.string() + ": " +
                          error_of(in.get()));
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

    std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
    // No ARCHIVE_EXTRACT_OWNER: everything belongs to whoever runs the update.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    Budget budget{limits};
    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(in.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) throw FormatError("broken release archive: " + error_of(in.get()));
        check_entry(entry);
        budget.add_entry();
        const fs::path relative = archive_entry_pathname(entry);
        archive_entry_set_pathname(entry, (root / relative).c_str());
        archive_entry_set_perm(entry, program_mode(entry));
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
            throw FormatError("cannot unpack " + relative.string() + ": " + error_of(out.get()));
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        std::uint64_t end = 0;
        for (;;) {
            const int r = archive_read_data_block(in.get(), &block, &size, &offset);
            if (r == ARCHIVE_EOF) break;
            if (r != ARCHIVE_OK) throw FormatError("broken release archive: " + error_of(in.get()));
            const std::uint64_t block_end = static_cast<std::uint64_t>(offset) + size;
            budget.add_extent(end, block_end);
            end = std::max(end, block_end);
            if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
                throw FormatError("cannot unpack " + relative.string() + ": " +
                                  error_of(out.get()));
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
            throw FormatError("cannot unpack " + relative.string() + ": " + error_of(out.get()));
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK)
        throw FormatError("cannot finish unpacking: " + error_of(out.get()));
    cleanup.keep = true;
}

void pack_release(const fs::path& source, const fs::path& archive_file) {
    std::unique_ptr<archive, WriteFree> out(archive_write_new());
    archive_write_add_filter_gzip(out.get());
    archive_write_set_format_pax_restricted(out.get());
    if (archive_write_open_filename(out.get(), archive_file.c_str()) != ARCHIVE_OK)
        throw TufError("cannot create " + archive_file.string() + ": " + error_of(out.get()));
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(source)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        struct stat info {};
        if (::lstat(file.c_str(), &info) != 0) throw TufError("cannot read " + file.string());
        std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
        archive_entry_copy_stat(entry.get(), &info);
        if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
            throw TufError("a release holds only directories and regular files, not " +
                           file.string());
        archive_entry_set_pathname(entry.get(), file.lexically_relative(source).c_str());
        if (archive_write_header(out.get(), entry.get()) != ARCHIVE_OK)
            throw TufError("cannot pack " + file.string() + ": " + error_of(out.get()));
        if (S_ISREG(info.st_mode)) {
            std::ifstream in(file, std::ios::binary);
            std::vector<char> buffer(1 << 16);
            while (in) {
                in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                if (in.gcount() > 0)
                    archive_write_data(out.get(), buffer.data(), static_cast<size_t>(in.gcount()));
            }
        }
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK)
        throw TufError("cannot finish " + archive_file.string() + ": " + error_of(out.get()));
}

}  // namespace merrowfen::tuf
