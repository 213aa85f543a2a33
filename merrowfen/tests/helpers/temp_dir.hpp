// temp_dir.hpp — a private temporary directory for one test, removed with its contents.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace merrowfen::test {

class TempDir {
  public:
    // create_directory() is false for a name that exists, so two tests never share one.
    TempDir() {
        // Each candidate is named by a number from random_device; after 100 names that all exist,
        // the constructor throws instead.
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const auto candidate = std::filesystem::temp_directory_path() /
                                   ("merrowfen-test-" + std::to_string(random()));
            if (std::filesystem::create_directory(candidate)) {
                // Replacing the modes with owner_all (0700) keeps other accounts from listing or
                // writing the directory where POSIX modes exist.
                std::filesystem::permissions(candidate, std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::replace);
                path_ = candidate;
                return;
            }
        }
        throw std::runtime_error("no temporary directory could be made");
    }
    ~TempDir() {
        std::error_code ignored;
        // The error_code overload reports failure into `ignored` rather than throwing, so a
        // directory that cannot be removed never makes the destructor throw.
        std::filesystem::remove_all(path_, ignored);
    }
    // Copying is deleted so that only one object ever removes the directory.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& file, const std::string& content) {
    // Parent directories are made first; binary mode stores the content byte for byte, with no CR
    // LF translation on Windows.
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string read_file(const std::filesystem::path& file) {
    // A missing file yields an empty string, as the failed stream's iterators compare equal at
    // once.
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace merrowfen::test
