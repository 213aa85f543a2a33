// planted_links.hpp — what another account that may write a directory can do to the
// program writing there: a victim file of root's elsewhere, symbolic links planted at
// names (owned by that account, or by root), and a thread that swaps a link in for
// every temporary file the program makes. POSIX only. The suite runs as root, which is
// what lets it give a link to another user; the victim is then what root must not
// write or open to others. A LinkSwapper runs on a thread of its own and is stopped by
// its destructor.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "helpers/temp_dir.hpp"

namespace merrowfen::test {

// The account of the directory's other user ("nobody").
inline constexpr uid_t OTHER_USER = 65534;

// Why a test that must give a link away cannot run, or nothing.
inline const char* why_links_cannot_be_given_away() {
    return ::geteuid() == 0 ? nullptr : "only root can give a link to another user";
}

// A file of root's outside the directory that is written, private, with a known text.
class Victim {
  public:
    static constexpr const char* TEXT = "root's own secret\n";
    explicit Victim(const std::filesystem::path& file) : path_(file) {
        write_file(path_, TEXT);
        ::chmod(path_.c_str(), 0600);
    }
    const std::filesystem::path& path() const { return path_; }

    // Same text, same modes, the one name: nothing was written, truncated, opened to
    // others or linked.
    ::testing::AssertionResult unchanged() const {
        struct stat info {};
        if (::lstat(path_.c_str(), &info) != 0)
            return ::testing::AssertionFailure() << path_ << " is gone";
        if ((info.st_mode & 07777) != 0600) {
            std::ostringstream modes;
            modes << std::oct << (info.st_mode & 07777);
            return ::testing::AssertionFailure() << path_ << " has modes " << modes.str();
        }
        const std::string text = read_file(path_);
        if (text != TEXT) return ::testing::AssertionFailure() << path_ << " holds: " << text;
        return ::testing::AssertionSuccess();
    }

  private:
    std::filesystem::path path_;
};

// A symbolic link at `at` to `target`, owned by `owner` as if that user had made it.
inline void plant_link(const std::filesystem::path& target, const std::filesystem::path& at,
                       uid_t owner = OTHER_USER) {
    std::filesystem::create_symlink(target, at);
    if (::lchown(at.c_str(), owner, owner) != 0)
        throw std::runtime_error("lchown " + at.string() + ": " + std::strerror(errno));
}

inline bool is_link(const std::filesystem::path& file) {
    struct stat info {};
    return ::lstat(file.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Watches `directory` and, for every file created there whose name `is_temporary`
// accepts, puts a link of OTHER_USER to `target` in its place at once (a link made
// beside it, renamed over it), as fast as inotify reports the name.
class LinkSwapper {
  public:
    LinkSwapper(const std::filesystem::path& directory, const std::filesystem::path& target,
                std::function<bool(const std::string&)> is_temporary)
        : directory_(directory),
          target_(target),
          is_temporary_(std::move(is_temporary)),
          inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (inotify_ < 0 || ::inotify_add_watch(inotify_, directory_.c_str(), IN_CREATE) < 0)
            throw std::runtime_error(std::string("inotify: ") + std::strerror(errno));
        thread_ = std::thread([this] { run(); });
    }
    ~LinkSwapper() {
        stop_ = true;
        thread_.join();
        ::close(inotify_);
    }
    LinkSwapper(const LinkSwapper&) = delete;
    LinkSwapper& operator=(const LinkSwapper&) = delete;

    int swaps() const { return swaps_; }
    // Waits until at least `count` links went in, or `timeout` passed: the thread may
    // have been kept from running while the program wrote.
    void wait_for_swaps(int count, std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (swaps_ < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

  private:
    void run() {
        alignas(inotify_event) char buffer[64 * 1024];
        int made = 0;
        while (!stop_) {
            pollfd ready{inotify_, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) continue;
            const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
            if (n <= 0) continue;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (event->len == 0) continue;
                const std::string name = event->name;
                if (!is_temporary_(name)) continue;
                const auto link = directory_ / ("swap-" + std::to_string(made++));
                std::error_code ignored;
                std::filesystem::create_symlink(target_, link, ignored);
                if (::lchown(link.c_str(), OTHER_USER, OTHER_USER) == 0 &&
                    ::rename(link.c_str(), (directory_ / name).c_str()) == 0)
                    ++swaps_;
            }
        }
    }

    std::filesystem::path directory_;
    std::filesystem::path target_;
    std::function<bool(const std::string&)> is_temporary_;
    int inotify_;
    std::atomic<bool> stop_{false};
    std::atomic<int> swaps_{0};
    std::thread thread_;
};

}  // namespace merrowfen::test
