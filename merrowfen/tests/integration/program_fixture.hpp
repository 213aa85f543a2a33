// program_fixture.hpp — a temporary installation for one integration test: the working
// directory work/ with config.json beside it, and a way to start merrowfen there.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <memory>

#include "helpers/temp_dir.hpp"
#include "integration/run_program.hpp"

namespace merrowfen::test {

struct ProgramFixture : ::testing::Test {
    TempDir dir;
    std::filesystem::path work = dir / "work";

    ProgramFixture() { std::filesystem::create_directories(work); }

    void write_config(const std::string& json) {
        write_file(dir / "config.json", json);
        std::filesystem::permissions(dir / "config.json", std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_write);
    }

    // The tool the program runs as ./merrowfen_linux_64.
    void install_tool(const std::filesystem::path& tool) {
        std::filesystem::create_symlink(tool, work / "merrowfen_linux_64");
    }

    std::unique_ptr<ProgramRun> start(std::vector<std::string> args = {},
                                      std::map<std::string, std::string> env = {}) {
        args.insert(args.begin(), merrowfen_binary());
        return std::make_unique<ProgramRun>(args, work, env);
    }

    // Stops a running program the way a service manager does and returns its status.
    static std::optional<int> stop(ProgramRun& run) {
        run.send(SIGTERM);
        return run.wait_exit(60s);
    }
};

}  // namespace merrowfen::test
