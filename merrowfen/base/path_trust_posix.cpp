// POSIX side: lstat(2) of every component from the root down, links followed as the
// kernel would follow them.
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/path_trust.hpp"
#include "base/text.hpp"

namespace merrowfen::base {

namespace fs = std::filesystem;

bool running_with_full_rights() {
    return ::geteuid() == 0;
}

namespace {

// Links followed at most this often, as the kernel's limit for one lookup.
constexpr int MAX_LINKS = 40;

// One existing component: `info` of `at`; `below_is_ours` tells whether the next
// component down (if any) is owned by us, for a sticky directory.
std::optional<std::string> component_problem(const fs::path& at, const struct stat& info,
                                             std::optional<bool> below_is_ours) {
    const uid_t us = ::geteuid();
    if (info.st_uid != us && info.st_uid != 0)
        return fmt::format("{} is owned by another account (uid {})", utf8_of(at), info.st_uid);
    if (S_ISLNK(info.st_mode)) return std::nullopt;  // a link's own mode means nothing
    const bool group_writes = (info.st_mode & S_IWGRP) != 0 && info.st_gid != 0;
    const bool others_write = (info.st_mode & S_IWOTH) != 0;
    if (!group_writes && !others_write) return std::nullopt;
    if (S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0 && below_is_ours.value_or(false))
        return std::nullopt;
    return fmt::format("{} may be written by {} (mode {:04o})", utf8_of(at),
                       others_write ? "every account" : "its group", info.st_mode & 07777);
}

std::optional<std::string> check(const fs::path& path, int& links_left) {
    const fs::path absolute = fs::absolute(path).lexically_normal();
    // The existing components from the root down, with what lstat says of each.
    std::vector<std::pair<fs::path, struct stat>> parts;
    fs::path at;
    for (const auto& name : absolute) {
        at /= name;
        struct stat info {};
        if (::lstat(at.c_str(), &info) != 0) break;  // not there yet: nothing to change
        parts.emplace_back(at, info);
        if (S_ISLNK(info.st_mode)) break;  // the rest lies where the link leads
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::optional<bool> below_is_ours;
        if (i + 1 < parts.size())
            below_is_ours =
                parts[i + 1].second.st_uid == ::geteuid() || parts[i + 1].second.st_uid == 0;
        if (auto problem = component_problem(parts[i].first, parts[i].second, below_is_ours))
            return problem;
    }
    if (parts.empty() || !S_ISLNK(parts.back().second.st_mode)) return std::nullopt;
    if (--links_left < 0) return utf8_of(absolute) + " has too many links to follow";
    // Where the link leads, then the rest of the path below it.
    const fs::path link = parts.back().first;
    std::error_code error;
    fs::path target = fs::read_symlink(link, error);
    if (error) return "cannot read the link " + utf8_of(link) + ": " + error.message();
    if (target.is_relative()) target = link.parent_path() / target;
    if (const auto rest = absolute.lexically_relative(link); rest != ".") target /= rest;
    return check(target.lexically_normal(), links_left);
}

}  // namespace

std::optional<std::string> changeable_by_others(const fs::path& path) {
    int links_left = MAX_LINKS;
    return check(path, links_left);
}

std::optional<std::string> make_private_directory(const fs::path&) {
    return std::nullopt;
}

}  // namespace merrowfen::base
