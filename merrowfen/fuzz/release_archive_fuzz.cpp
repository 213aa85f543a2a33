// release_archive_fuzz.cpp — a release archive as the update client unpacks it, into
// a fresh directory of a private temporary tree that also holds sentinel files. The
// input is the archive itself when it is gzip data, else an uncompressed tar stream
// that is compressed first (mutations of compressed bytes rarely stay readable).
// Beyond not crashing, every run checks that nothing beside the destination was
// created, changed or linked to, that a failure leaves no destination behind, and
// that a success leaves a real directory whose links all point inside it and whose
// modes give nobody else a way to change the release.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>

#include "base/error.hpp"
#include "fuzz/fuzz_check.hpp"
#include "tuf/archive.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t BLOCK = 512;

struct WriteFree {
    void operator()(archive* a) const noexcept { archive_write_free(a); }
};
struct EntryFree {
    void operator()(archive_entry* e) const noexcept { archive_entry_free(e); }
};

struct Tree {
    fs::path root;  // the private temporary tree, the destination's parent
    fs::path input;
    fs::path destination;
};

Tree tree;

void remove_tree() {
    std::error_code ignored;
    fs::remove_all(tree.root, ignored);
}

// A violation ends the process at once, so the tree goes first (the saved input
// reproduces it); a long run would otherwise leave one tree behind per find.
void require_that(bool holds, const char* property) {
    if (!holds) remove_tree();
    merrowfen::fuzz::require_that(holds, property);
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    require_that(static_cast<bool>(out), "the fuzz input can be written");
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// libarchive refuses a header whose checksum does not match, so nearly every mutated
// header would end at the first check; set the checksums as a packer would.
void fix_tar_checksums(std::string& tar) {
    std::size_t at = 0;
    while (at + BLOCK <= tar.size()) {
        char* header = tar.data() + at;
        at += BLOCK;
        if (std::all_of(header, header + BLOCK, [](char c) { return c == 0; })) continue;
        std::fill(header + 148, header + 156, ' ');
        unsigned sum = 0;
        for (std::size_t i = 0; i < BLOCK; ++i) sum += static_cast<unsigned char>(header[i]);
        std::snprintf(header + 148, 7, "%06o", sum);
        header[154] = '\0';
        std::uint64_t size = 0;
        if ((static_cast<unsigned char>(header[124]) & 0x80) == 0) {
            for (std::size_t i = 124; i < 136; ++i) {
                if (header[i] < '0' || header[i] > '7') {
                    if (size == 0 && header[i] == ' ') continue;
                    break;
                }
                size = size * 8 + static_cast<unsigned>(header[i] - '0');
                if (size > tar.size()) break;
            }
        }
        if (size > tar.size()) return;  // the data runs past the end: no further header
        at += (size + BLOCK - 1) / BLOCK * BLOCK;
    }
}

void write_gzip(const fs::path& path, const std::string& bytes) {
    std::unique_ptr<archive, WriteFree> out(archive_write_new());
    archive_write_add_filter_gzip(out.get());
    archive_write_set_format_raw(out.get());
    require_that(archive_write_open_filename(out.get(), path.c_str()) == ARCHIVE_OK,
                 "the compressed fuzz input can be written");
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), "input");
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(bytes.size()));
    require_that(archive_write_header(out.get(), entry.get()) == ARCHIVE_OK,
                 "the compressed fuzz input can be written");
    if (!bytes.empty())
        require_that(archive_write_data(out.get(), bytes.data(), bytes.size()) ==
                         static_cast<la_ssize_t>(bytes.size()),
                     "the compressed fuzz input can be written");
    require_that(archive_write_close(out.get()) == ARCHIVE_OK,
                 "the compressed fuzz input can be written");
}

// Everything below the tree but the destination: names, types, modes, link counts,
// times, link targets and contents, so a write, a chmod, a touch or a hard link made
// through the release shows.
std::string snapshot() {
    std::ostringstream out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(tree.root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        if (path == tree.destination) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat info {};
        require_that(::lstat(path.c_str(), &info) == 0, "the tree can be read");
        out << path.native() << ' ' << info.st_mode << ' ' << info.st_nlink << ' ' << info.st_size
            << ' ' << info.st_mtim.tv_sec << '.' << info.st_mtim.tv_nsec << ' '
            << info.st_ctim.tv_sec << '.' << info.st_ctim.tv_nsec << '\n';
        if (S_ISLNK(info.st_mode)) out << fs::read_symlink(path).native() << '\n';
        if (S_ISREG(info.st_mode)) out << read_file(path) << '\n';
    }
    require_that(!ec, "the tree can be listed");
    return out.str();
}

bool is_inside(const fs::path& path, const fs::path& dir) {
    const auto rel = path.lexically_relative(dir);
    return !rel.empty() && *rel.begin() != "..";
}

void check_unpacked() {
    std::error_code ec;
    require_that(fs::symlink_status(tree.destination, ec).type() == fs::file_type::directory,
                 "a release unpacks into a real directory");
    const fs::path real_destination = fs::canonical(tree.destination);
    for (auto it = fs::recursive_directory_iterator(tree.destination, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat info {};
        require_that(::lstat(it->path().c_str(), &info) == 0, "the release can be read");
        if (S_ISLNK(info.st_mode)) {
            // Resolved from the directory it lies in, through whatever links are there;
            // weakly_canonical() of the link itself would not resolve a dangling one.
            const fs::path target = it->path().parent_path() / fs::read_symlink(it->path());
            std::error_code ignored;
            require_that(is_inside(fs::weakly_canonical(target, ignored), real_destination),
                         "a link of the release points inside it");
            continue;
        }
        require_that((info.st_mode & (S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH)) == 0,
                     "no file of the release is setuid, setgid, sticky or writable by others");
    }
    require_that(!ec, "the release can be listed");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string pattern = (fs::temp_directory_path() / "merrowfen-fuzz-archive-XXXXXX").string();
    require_that(::mkdtemp(pattern.data()) != nullptr, "a private temporary tree can be made");
    tree.root = pattern;
    tree.input = tree.root / "release.tar.gz";
    tree.destination = tree.root / "staging";
    // Sentinels where an escaping entry would land: beside the destination and one
    // level deeper, a file named like the release's program, and links among them.
    fs::create_directories(tree.root / "sentinel" / "app");
    write_file(tree.root / "main", "sentinel main\n");
    write_file(tree.root / "sentinel" / "keep.txt", "sentinel\n");
    write_file(tree.root / "sentinel" / "app" / "main", "sentinel app main\n");
    fs::create_symlink("keep.txt", tree.root / "sentinel" / "link");
    fs::create_directory_symlink("sentinel", tree.root / "sentinel-link");
    // The tree is removed at exit, however the fuzzer ends a normal run.
    std::atexit(remove_tree);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes(merrowfen::fuzz::as_text(data, size));
    if (bytes.size() >= 2 && bytes[0] == '\x1f' && bytes[1] == '\x8b') {
        write_file(tree.input, bytes);
    } else {
        fix_tar_checksums(bytes);
        write_gzip(tree.input, bytes);
    }
    const std::string before = snapshot();

    bool unpacked = false;
    try {
        merrowfen::tuf::unpack_release(tree.input, tree.destination);
        unpacked = true;
    } catch (const merrowfen::base::Error&) {
    }
    if (unpacked) {
        check_unpacked();
    } else {
        std::error_code ec;
        require_that(!fs::exists(fs::symlink_status(tree.destination, ec)),
                     "a failed unpacking leaves nothing behind");
    }
    require_that(snapshot() == before, "nothing outside the destination changes");

    std::error_code ec;
    fs::remove_all(tree.destination, ec);
    require_that(!ec, "the destination can be removed");
    return 0;
}
