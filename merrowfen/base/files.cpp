// The platform-neutral half of the owned files: names of their own and the replacement
// by rename. The system calls are in files_posix.cpp and files_win32.cpp.
#include <algorithm>
#include <random>
#include <string>
#include <system_error>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace merrowfen::base {

namespace fs = std::filesystem;

namespace {

constexpr int NAME_ATTEMPTS = 100;
constexpr std::size_t RANDOM_LETTERS = 12;

// Unpredictable enough that nobody can take the names before us in bulk; the exclusive
// creation, not the randomness, is what keeps a prepared name from being used.
std::string random_letters() {
    static constexpr char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 generator = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    std::uniform_int_distribution<std::size_t> pick(0, sizeof ALPHABET - 2);
    std::string out(RANDOM_LETTERS, ' ');
    for (char& c : out) c = ALPHABET[pick(generator)];
    return out;
}

constexpr std::string_view PENDING_MARK = ".tmp-";

bool is_random_letters(std::string_view text) {
    return text.size() == RANDOM_LETTERS && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
           });
}

// "." + final name + ".tmp-" + the random letters, as PendingFile names its temporary.
bool is_pending_name(std::string_view name, std::string_view final_name) {
    const auto mark = name.rfind(PENDING_MARK);
    if (name.size() < 2 || name.front() != '.' || mark == std::string_view::npos || mark < 2)
        return false;
    const auto stem = name.substr(1, mark - 1);
    return (final_name.empty() || stem == final_name) &&
           is_random_letters(name.substr(mark + PENDING_MARK.size()));
}

}  // namespace

fs::path final_path_of(const fs::path& path) {
    const std::string name = utf8_of(path.filename());
    if (!is_pending_name(name, {})) return path;
    return path.parent_path() / path_from_utf8(name.substr(1, name.rfind(PENDING_MARK) - 1));
}

std::size_t remove_pending_leftovers(const fs::path& directory, std::string_view final_name) {
    std::size_t removed = 0;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        if (!is_pending_name(utf8_of(it->path().filename()), final_name)) continue;
        std::error_code ignored;  // what cannot be removed stays, and is tried at the next start
        if (fs::remove(it->path(), ignored)) ++removed;
    }
    return removed;
}

OwnedFile OwnedFile::create_unique(const fs::path& directory, std::string_view prefix,
                                   std::string_view suffix) {
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        const fs::path candidate =
            directory /
            path_from_utf8(std::string(prefix) + random_letters() + std::string(suffix));
        if (auto file = create_new(candidate)) return std::move(*file);
    }
    throw FileError("cannot create a file of a new name in " + utf8_of(directory) + ": " +
                    std::to_string(NAME_ATTEMPTS) + " random names were all taken");
}

PendingFile::PendingFile(const fs::path& final_path) : final_(final_path) {
    // Beside the final file, so the rename stays on one file system.
    file_ = OwnedFile::create_unique(final_.parent_path(),
                                     "." + utf8_of(final_.filename()) + ".tmp-", "");
    temporary_ = file_->path();
}

PendingFile::~PendingFile() {
    file_.reset();  // closed first: Windows cannot remove an open file
    if (!committed_) {
        // By name: whatever lies there now is removed, never what a link points to.
        std::error_code ignored;
        fs::remove(temporary_, ignored);
    }
}

void PendingFile::write(std::string_view bytes) {
    file_->write(bytes);
}

void PendingFile::commit(fs::perms mode) {
    file_->set_mode(mode);
    file_->sync_and_close();
    file_.reset();
    std::error_code error;
    fs::rename(temporary_, final_, error);
    if (error) {
        const std::string message = "cannot rename " + utf8_of(temporary_) + " to " +
                                    utf8_of(final_) + ": " + error.message();
        if (error == std::errc::no_space_on_device || error == std::errc::read_only_file_system)
            throw FileSystemRefused(message, final_);
        throw FileError(message);
    }
    committed_ = true;
    sync_directory(final_.parent_path());
}

void write_file_atomically(const fs::path& file, std::string_view bytes, fs::perms mode) {
    PendingFile pending(file);
    pending.write(bytes);
    pending.commit(mode);
}

}  // namespace merrowfen::base
