/*
 * Builds the program at several versions one after another under an exclusive file lock, and
 * drives the repository tool for the self-update tests. build_versions_locked serialises every
 * configure and build across processes through flock on a sibling ".lock" file. packaged_builds
 * runs it once per process through a function-local static, copying out each version's main
 * program and tray module. UpdateRepository writes its settings file and runs init on
 * construction, and every later call goes through tool.
 */
#include "integration/update_repository.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <stdexcept>

#include "app/systray/systray.hpp"
#include "helpers/temp_dir.hpp"
#include "integration/run_program.hpp"

namespace merrowfen::test {

namespace fs = std::filesystem;

void build_versions_locked(
    const fs::path& build, const std::vector<std::string>& configure, const std::string& target,
    const std::vector<std::string>& versions,
    const std::function<void(const std::string& version, const fs::path& folder)>& keep) {
    fs::create_directories(build);
    // O_CLOEXEC keeps cmake and its children from inheriting the descriptor, which would keep the
    // lock held after this process closed it.
    const int lock = ::open((build.string() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    // LOCK_EX blocks until a build in another process releases the lock.
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
        throw std::runtime_error("cannot lock " + build.string());
    // Closing the descriptor releases the flock on every way out of the function, including when
    // run_checked throws midway.
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } unlock{lock};
    for (const auto& version : versions) {
        // With build "build/package" and versions {"4.0", "4.1"}, 4.0 goes into build/package and
        // 4.1 into build/package-4.1.
        const fs::path folder =
            version == versions.front() ? build : fs::path(build.string() + "-" + version);
        std::vector<std::string> args = {"cmake",         "-S", PROJECT_DIR, "-B",
                                         folder.string(), "-G", "Ninja"};
        args.insert(args.end(), configure.begin(), configure.end());
        // Comes after the caller's configure arguments.
        args.push_back("-DMERROWFEN_VERSION=" + version);
        run_checked(args);
        run_checked({"cmake", "--build", folder.string(), "-j", "2", "--target", target});
        // Still under the lock, so no other process can rebuild the folder while its files are
        // being copied.
        keep(version, folder);
    }
}

UpdateRepository::UpdateRepository(fs::path dir) : dir_(std::move(dir)) {
    write_file(dir_ / "settings.json", R"({"REPO_DIR": "repo", "KEYS_DIR": "keys"})");
    tool({"init"});
}

// Taken by value, so prepending the binary and settings leaves the caller's vector untouched.
void UpdateRepository::tool(std::vector<std::string> args) const {
    args.insert(args.begin(),
                {MERROWFEN_REPO_BINARY, "--settings", (dir_ / "settings.json").string()});
    run_checked(args);
}

void UpdateRepository::publish(const std::string& version, const fs::path& release_dir,
                               const std::vector<std::string>& changes) const {
    std::vector<std::string> args = {"add-release", "--version", version};
    // Each change becomes its own "--change" pair: {"A", "B"} gives "--change A --change B", with
    // the release folder as the last argument.
    for (const auto& change : changes) {
        args.push_back("--change");
        args.push_back(change);
    }
    args.push_back(release_dir.string());
    tool(args);
}

const fs::path& packaged_builds() {
    // Runs once per process. If the build throws, the static stays uninitialised and the next call
    // tries again.
    static const fs::path out = [] {
        const fs::path build = E2E_BUILD_DIR;
        build_versions_locked(
            build,
            {"-DCMAKE_BUILD_TYPE=Release", "-DMERROWFEN_PACKAGED=ON", "-DMERROWFEN_TESTS=OFF"},
            "merrowfen", {"4.0", "4.1"},
            [&build](const std::string& version, const fs::path& folder) {
                // Overwrites because the build folder and its copies persist from earlier runs.
                fs::copy_file(folder / "merrowfen/merrowfen", build / ("main-" + version),
                              fs::copy_options::overwrite_existing);
                fs::copy_file(folder / "merrowfen" / app::TRAY_MODULE_FILE,
                              build / ("tray-" + version), fs::copy_options::overwrite_existing);
            });
        return build;
    }();
    return out;
}

}  // namespace merrowfen::test
