#include "app/update/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <thread>

#include "base/error.hpp"
#include "helpers/planted_links.hpp"
#include "helpers/temp_dir.hpp"
#include "tuf/errors.hpp"

namespace merrowfen::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

TEST(LinuxInstall, ScriptByteForByte) {
    EXPECT_EQ(
        linux_install_script("/opt/Merrowfen/update_cache/targets/Merrowfen-4.1", "/opt/Merrowfen"),
        "#!/bin/bash\n"
        "        # Wait for main process to exit\n"
        "        sleep 2\n"
        "\n"
        "        # Copy new files\n"
        "        cp -r \"/opt/Merrowfen/update_cache/targets/Merrowfen-4.1\"/* "
        "\"/opt/Merrowfen/\"\n"
        "        chmod +x \"/opt/Merrowfen/main\"\n"
        "\n"
        "        # Restart application\n"
        "        \"/opt/Merrowfen/main\"\n"
        "\n"
        "        # Clean up\n"
        "        rm \"/opt/Merrowfen/update_cache/targets/Merrowfen-4.1/main\"\n"
        "        rm \"$0\"  # Remove this script\n"
        "        ");
}

TEST(LinuxInstall, DirectoryNamesCannotRunCommands) {
    // The script really runs: copies, starts the new main, cleans up, and nothing else.
    test::TempDir dir;
    const fs::path src = dir / "src";
    const fs::path dst = dir / "inst \"$(touch PWNED1)\" `touch PWNED2` \\ $HOME";
    test::write_file(src / "main", "#!/bin/sh\necho started > \"$(dirname \"$0\")/started\"\n");
    test::write_file(src / "data.txt", "new");
    fs::create_directories(dst);
    test::write_file(dir / "run.sh", linux_install_script(src.string(), dst.string()));
    ASSERT_EQ(std::system(("cd '" + dir.path().string() + "' && bash run.sh").c_str()), 0);
    EXPECT_EQ(test::read_file(dst / "data.txt"), "new");
    EXPECT_EQ(test::read_file(dst / "started"), "started\n");
    EXPECT_FALSE(fs::exists(src / "main"));
    EXPECT_FALSE(fs::exists(dir / "run.sh"));
    EXPECT_FALSE(fs::exists(dir / "PWNED1"));
    EXPECT_FALSE(fs::exists(dir / "PWNED2"));
}

TEST(LinuxInstall, WritesAndStartsTheScriptThenEndsTheProcessWithZero) {
    GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's directory
    test::TempDir dir;
    const fs::path src = dir / "release";
    const fs::path dst = dir / "installed";
    test::write_file(src / "main", "#!/bin/sh\necho new > \"$(dirname \"$0\")/started\"\n");
    // An old script of another mode is replaced and made executable again.
    test::write_file(dst / "update_and_restart.sh", "old");
    ::chmod((dst / "update_and_restart.sh").c_str(), 0600);
    EXPECT_EXIT(linux_install({src, dst, false, {}, {{"log_file_name", "install.log"}}}),
                ::testing::ExitedWithCode(0),
                "Kwargs not used: \\{\"log_file_name\":\"install.log\"\\}");
    // The script sleeps two seconds first: it is there now, exactly, with mode 0755.
    ASSERT_TRUE(fs::exists(dst / "update_and_restart.sh"));
    EXPECT_EQ(test::read_file(dst / "update_and_restart.sh"),
              linux_install_script(src.string(), dst.string()));
    struct stat info {};
    ::stat((dst / "update_and_restart.sh").c_str(), &info);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    for (int i = 0; i < 100 && fs::exists(dst / "update_and_restart.sh"); ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(test::read_file(dst / "started"), "new\n");
    EXPECT_FALSE(fs::exists(dst / "update_and_restart.sh"));
}

TEST(LinuxInstall, ALinkPlantedAtTheScriptsNameIsReplacedNeverWrittenThrough) {
    if (const char* why = test::why_links_cannot_be_given_away()) GTEST_SKIP() << why;
    GTEST_FLAG_SET(death_test_style, "fast");
    test::TempDir dir;
    const fs::path src = dir / "release";
    const fs::path dst = dir / "installed";
    const fs::path script = dst / LINUX_SCRIPT_NAME;
    test::write_file(src / "main", "#!/bin/sh\n");
    fs::create_directories(dst);
    const test::Victim victim(dir / "private" / "victim");
    test::plant_link(victim.path(), script);
    EXPECT_EXIT(linux_install({src, dst, false, {}, {}}), ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(victim.unchanged());
    struct stat info {};
    ASSERT_EQ(::lstat(script.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(test::read_file(script), linux_install_script(src.string(), dst.string()));
    // The script runs its course (two seconds' wait, then the copy) before the directory goes.
    for (int i = 0; i < 100 && fs::exists(script); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(script));
    EXPECT_TRUE(victim.unchanged());
}

// Every entry below `root` but `skip` (relative names), with its type, modes, and its
// content or link target: two equal trees hold the same files byte for byte.
std::map<std::string, std::string> tree_of(const fs::path& root,
                                           const std::set<std::string>& skip) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string rel = it->path().lexically_relative(root).string();
        if (skip.contains(rel)) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat info {};
        ::lstat(it->path().c_str(), &info);
        std::string what = std::to_string(info.st_mode & 07777) + " ";
        if (it->is_symlink()) {
            what += "link " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            what += "dir";
        } else {
            what += "file " + test::read_file(it->path());
        }
        out[rel] = what;
    }
    return out;
}

// The service's hand-over run for real: an installation whose update cache lies inside it
// (as the package's does), a release, and a systemctl on PATH that notes each call with
// the version main then holds and, at a start, runs main in the background as the
// service would. Every name that bash could take for a command is in the paths.
struct ServiceHandoverRun {
    test::TempDir dir;
    fs::path src = dir / "release";
    fs::path dst = dir / "inst \"$(touch PWNED)\" `touch PWNED2` \\ $HOME";
    fs::path cache = dst / "update_cache";
    ServiceHandover handover{"merrowfen.service", (cache / "started.txt").string(),
                             (cache / "rollback").string(), 1};
    const std::set<std::string> not_program_files = {"update_cache"};

    // main's second line names its version, so the calls show which program ran.
    static std::string program(const std::string& version, const std::string& body) {
        return "#!/bin/sh\n# " + version + "\n" + body + "\n";
    }

    ServiceHandoverRun() {
        test::write_file(dst / "main", program("4.0", "exit 0"));
        fs::permissions(dst / "main", fs::perms(0755));
        test::write_file(dst / "root.json", "old root\n");
        test::write_file(dst / "lib/a.so", "old a\n");
        fs::create_symlink("/usr/bin/restic", dst / "merrowfen_linux_64");
        test::write_file(cache / "metadata/root.json", "trusted\n");
        test::write_file(cache / "started.txt", "4.0\n");
        test::write_file(cache / "rollback/left-over", "from an earlier hand-over\n");

        test::write_file(src / "root.json", "new root\n");
        test::write_file(src / "lib/a.so", "new a\n");
        test::write_file(src / "lib/b.so", "new b\n");
        test::write_file(src / "extra.dat", "added\n");
        test::write_file(src / "added-dir/x", "added too\n");
        test::write_file(src / "we\"ird $(touch PWNED3) `touch PWNED4` name", "added\n");

        test::write_file(dir / "bin/systemctl",
                         "#!/bin/sh\n"
                         "echo \"$* $(sed -n 2p \"$DST/main\")\" >> \"$CALLS\"\n"
                         "[ \"$1\" != start ] || \"$DST/main\" &\n");
        // The script's two seconds for the program to end are no part of what is tested;
        // its pauses while it waits for the marker are.
        test::write_file(
            dir / "bin/sleep",
            "#!/bin/sh\n[ \"$1\" != 2 ] || exec /bin/sleep 0.05\nexec /bin/sleep \"$@\"\n");
        fs::permissions(dir / "bin/systemctl", fs::perms(0755));
        fs::permissions(dir / "bin/sleep", fs::perms(0755));
    }

    // Set before the command, e.g. to preload something into the script.
    std::string environment;

    // Runs the script for release `version`, written to `script` (run.sh beside the
    // installation unless given); its exit status (124: it still ran after a minute,
    // which no case here needs).
    int run(const std::string& version, fs::path script = {}) {
        if (script.empty()) script = dir / "run.sh";
        test::write_file(
            script, linux_service_install_script(src.string(), dst.string(), version, handover));
        const std::string command =
            "cd '" + dir.path().string() + "' && " + environment + " timeout 60 env PATH='" +
            (dir / "bin").string() + ":/usr/bin:/bin' CALLS=calls DST='" + dst.string() +
            "' MARKER='" + handover.started_file + "' bash '" + script.string() + "' > output 2>&1";
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::map<std::string, std::string> tree_of_installation() const {
        return tree_of(dst, not_program_files);
    }
    std::string calls() const { return test::read_file(dir / "calls"); }
    std::string output() const { return test::read_file(dir / "output"); }
    bool injected() const {
        for (const char* name : {"PWNED", "PWNED2", "PWNED3", "PWNED4"})
            if (fs::exists(dir / name) || fs::exists(dst / name) || fs::exists(src / name))
                return true;
        return false;
    }
};

TEST(LinuxServiceInstall, ANewProgramThatComesUpStaysAndWhatWasKeptGoes) {
    ServiceHandoverRun r;
    test::write_file(r.src / "main",
                     ServiceHandoverRun::program("4.1", "printf '4.1\\n' > \"$MARKER\""));
    ASSERT_EQ(r.run("4.1"), 0) << r.output();
    // Stopped before the copy, started after it; the new program's own marker ends the wait.
    EXPECT_EQ(r.calls(), "stop merrowfen.service # 4.0\nstart merrowfen.service # 4.1\n");
    EXPECT_EQ(test::read_file(r.dst / "main"),
              ServiceHandoverRun::program("4.1", "printf '4.1\\n' > \"$MARKER\""));
    EXPECT_EQ(test::read_file(r.dst / "lib/b.so"), "new b\n");
    EXPECT_EQ(test::read_file(r.dst / "extra.dat"), "added\n");
    EXPECT_EQ(test::read_file(r.cache / "started.txt"), "4.1\n");
    EXPECT_EQ(test::read_file(r.cache / "metadata/root.json"), "trusted\n");
    EXPECT_FALSE(fs::exists(r.cache / "rollback"));
    EXPECT_FALSE(fs::exists(r.src / "main"));
    EXPECT_FALSE(fs::exists(r.dir / "run.sh"));
    EXPECT_THAT(r.output(), HasSubstr("Waiting up to 1 seconds for Merrowfen 4.1 to come up under "
                                      "merrowfen.service.\n"));
    EXPECT_THAT(r.output(), Not(HasSubstr("did not come up")));
    EXPECT_FALSE(r.injected());
}

// The service manager's calls when 4.1 is started and does not come up: it is stopped,
// the files are put back and 4.0 is started again, past a start limit 4.1 may have hit.
const std::string ROLLED_BACK_CALLS =
    "stop merrowfen.service # 4.0\n"
    "start merrowfen.service # 4.1\n"
    "stop merrowfen.service # 4.1\n"
    "reset-failed merrowfen.service # 4.0\n"
    "start merrowfen.service # 4.0\n";

TEST(LinuxServiceInstall, ANewProgramThatDoesNotComeUpIsTakenOutAndTheOldOneStartedAgain) {
    const struct {
        const char* what;
        const char* main_body;
    } CASES[] = {
        {"exits 1 at start", "exit 1"},
        {"writes no marker", "exit 0"},
        {"writes the old version's marker", "printf '4.0\\n' > \"$MARKER\""},
        {"writes another version's marker", "printf '4.10\\n' > \"$MARKER\""},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.what);
        ServiceHandoverRun r;
        test::write_file(r.src / "main", ServiceHandoverRun::program("4.1", c.main_body));
        const auto before = r.tree_of_installation();
        ASSERT_EQ(r.run("4.1"), 0) << r.output();
        // The old program's files byte for byte, with their modes and links; nothing the
        // release added is left; the update cache is its own.
        EXPECT_EQ(r.tree_of_installation(), before);
        EXPECT_EQ(r.calls(), ROLLED_BACK_CALLS);
        EXPECT_EQ(test::read_file(r.cache / "metadata/root.json"), "trusted\n");
        EXPECT_FALSE(fs::exists(r.cache / "rollback"));
        EXPECT_FALSE(fs::exists(r.dir / "run.sh"));
        const std::string output = r.output();
        EXPECT_THAT(output, HasSubstr("Merrowfen 4.1 did not come up under merrowfen.service "
                                      "within 1 seconds: its files are taken out again and the "
                                      "old program is started.\n"));
        EXPECT_THAT(output, HasSubstr("The old program runs again under merrowfen.service; "
                                      "Merrowfen 4.1 is not installed again until the server "
                                      "offers another release.\n"));
        EXPECT_FALSE(r.injected());
    }
}

TEST(LinuxServiceInstall, ANewProgramThatHandsOverAtOnceKeepsTheScriptItHandsOverTo) {
    // The new program finds a newer release at its start: it writes its marker, then its
    // own script under the same name, and has it started. The waiting script, done once
    // it saw the marker, must leave that one alone. The start (systemd-run) is stretched
    // past one pause of the wait, so what a loaded machine brings now and then comes
    // every time.
    ServiceHandoverRun r;
    const fs::path script = r.dst / LINUX_SCRIPT_NAME;
    test::write_file(r.src / "main",
                     ServiceHandoverRun::program(
                         "4.1",
                         "printf '4.1\\n' > \"$MARKER\"\n"
                         "printf '#!/bin/sh\\necho ran > \"$DST/next-ran\"\\n' > \"$DST/.next\"\n"
                         "mv -f \"$DST/.next\" \"$DST/update_and_restart.sh\"\n"
                         "/bin/sleep 0.7\n"
                         "sh \"$DST/update_and_restart.sh\" 2> \"$DST/next-error\"\n"
                         "echo done > \"$DST/next-done\""));
    ASSERT_EQ(r.run("4.1", script), 0) << r.output();
    EXPECT_EQ(r.calls(), "stop merrowfen.service # 4.0\nstart merrowfen.service # 4.1\n");
    for (int i = 0; i < 100 && !fs::exists(r.dst / "next-done"); ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(r.dst / "next-done"));
    EXPECT_EQ(test::read_file(r.dst / "next-ran"), "ran\n")
        << test::read_file(r.dst / "next-error");
    EXPECT_FALSE(r.injected());
}

TEST(LinuxServiceInstall, AWallClockSetWhileItWaitsNeitherCutsTheWaitShortNorDrawsItOut) {
    // As NTP sets the clock of a machine that booted without a real-time clock, right
    // while the new program is still on its start-up check.
    const struct {
        const char* what;
        const char* shift;
        const char* main_body;
        bool comes_up;
        int start_seconds;
    } CASES[] = {
        {"two days forward, the marker after the step", "172800",
         "/bin/sleep 0.5; printf '4.1\\n' > \"$MARKER\"", true, 30},
        {"two days back, no marker ever", "-172800", "exit 1", false, 3},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.what);
        ServiceHandoverRun r;
        r.handover.start_seconds = c.start_seconds;
        const fs::path shift = r.dir / "clock-shift";
        test::write_file(shift, "0\n");
        // The clock moves a moment after the new program started: the script waits by then.
        test::write_file(
            r.src / "main",
            ServiceHandoverRun::program("4.1", "/bin/sleep 0.3\necho " + std::string(c.shift) +
                                                   " > '" + shift.string() + "'\n" + c.main_body));
        r.environment = "LD_PRELOAD='" + std::string(WALL_CLOCK_SHIFT_LIBRARY) +
                        "' WALL_CLOCK_SHIFT_FILE='" + shift.string() + "'";
        const auto before = r.tree_of_installation();
        ASSERT_EQ(r.run("4.1"), 0) << r.output();
        if (c.comes_up) {
            EXPECT_EQ(r.calls(), "stop merrowfen.service # 4.0\nstart merrowfen.service # 4.1\n")
                << r.output();
            EXPECT_EQ(test::read_file(r.dst / "lib/b.so"), "new b\n");
        } else {
            EXPECT_EQ(r.calls(), ROLLED_BACK_CALLS);
            EXPECT_EQ(r.tree_of_installation(), before);
        }
        EXPECT_FALSE(r.injected());
    }
}

TEST(LinuxServiceInstall, ACopyThatFailsIsTakenOutAgainAndTheNewProgramIsNotStarted) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can mount the small disk";
    // The installation on a disk of its own (a tmpfs in a mount namespace of its own): the
    // old files are kept, the new main is copied, and then a file of the release cannot be.
    // The new program must not run on an installation that is neither the old nor the new.
    const struct {
        const char* what;
        const char* disk_size;
        std::function<void(ServiceHandoverRun&)> prepare;
    } CASES[] = {
        {"the disk is full before the release's last file is in", "1m",
         [](ServiceHandoverRun& r) {
             test::write_file(r.src / "zz-data.bin", std::string(2 << 20, 'x'));
         }},
        // cp does not put a file in a directory's place.
        {"a directory of the installation is a file in the release", "16m",
         [](ServiceHandoverRun& r) {
             test::write_file(r.dst / "zz-docs/old.txt", "old docs\n");
             test::write_file(r.src / "zz-docs", "new docs\n");
         }},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.what);
        ServiceHandoverRun r;
        test::write_file(r.src / "main",
                         ServiceHandoverRun::program("4.1", "printf '4.1\\n' > \"$MARKER\""));
        c.prepare(r);
        const fs::path staged = r.dir / "staged";
        const fs::path after = r.dir / "after";
        fs::rename(r.dst, staged);
        fs::create_directories(r.dst);
        fs::create_directories(after);
        const auto before = tree_of(staged, r.not_program_files);
        test::write_file(r.dir / "run.sh", linux_service_install_script(
                                               r.src.string(), r.dst.string(), "4.1", r.handover));
        const std::string command =
            "cd '" + r.dir.path().string() +
            "' && timeout 60 unshare --mount --propagation private env PATH='" +
            (r.dir / "bin").string() + ":/usr/bin:/bin' CALLS=calls DST='" + r.dst.string() +
            "' MARKER='" + r.handover.started_file +
            "' bash -c 'mount -t tmpfs -o size=" + c.disk_size +
            " tmpfs \"$DST\" && cp -a staged/. \"$DST\"/ && "
            "{ bash run.sh; status=$?; cp -a \"$DST\"/. after/; exit $status; }' > output 2>&1";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << r.output();
        EXPECT_EQ(tree_of(after, r.not_program_files), before) << r.output();
        EXPECT_EQ(r.calls(),
                  "stop merrowfen.service # 4.0\n"
                  "stop merrowfen.service # 4.1\n"
                  "reset-failed merrowfen.service # 4.0\n"
                  "start merrowfen.service # 4.0\n")
            << r.output();
        EXPECT_FALSE(fs::exists(after / "update_cache/rollback"));
        EXPECT_THAT(r.output(), HasSubstr("Merrowfen 4.1 could not be copied into "));
        EXPECT_FALSE(r.injected());
    }
}

TEST(LinuxServiceInstall, WhatCannotBeKeptIsNotReplaced) {
    ServiceHandoverRun r;
    test::write_file(r.src / "main", ServiceHandoverRun::program("4.1", "exit 0"));
    // The place to keep the old files in cannot be made: a file lies where its parent belongs.
    test::write_file(r.cache / "in-the-way", "a file\n");
    r.handover.rollback_dir = (r.cache / "in-the-way/rollback").string();
    const auto before = r.tree_of_installation();
    EXPECT_EQ(r.run("4.1"), 1) << r.output();
    EXPECT_EQ(r.tree_of_installation(), before);
    EXPECT_EQ(r.calls(), "stop merrowfen.service # 4.0\nstart merrowfen.service # 4.0\n");
    EXPECT_THAT(r.output(), HasSubstr("Merrowfen 4.1 is not installed: the files it would replace "
                                      "cannot be kept in "));
    EXPECT_FALSE(fs::exists(r.dir / "run.sh"));
    EXPECT_FALSE(r.injected());
}

TEST(LinuxServiceInstall, OnlyAPlainServiceNameAndAVersionAreWrittenIntoTheScript) {
    ServiceHandover handover{"", "/c/started.txt", "/c/rollback", 300};
    for (const char* unit : {"merrowfen.service", "merrowfen@opt.service", "a-b_c:d.service"}) {
        handover.unit = unit;
        EXPECT_THAT(linux_service_install_script("/s", "/d", "4.1", handover),
                    HasSubstr(std::string("systemctl start \"") + unit + "\"\n"));
    }
    for (const char* unit : {"", "merrowfen", ".service", "merrowfen.timer", "a b.service",
                             "x\".service", "$(reboot).service", "a/b.service", "a\nb.service",
                             // systemctl would take these for options
                             "-x.service", "--no-block.service"}) {
        handover.unit = unit;
        EXPECT_THROW(linux_service_install_script("/s", "/d", "4.1", handover), base::ConfigError)
            << unit;
    }
    // An empty marker would pass for an empty version.
    handover.unit = "merrowfen.service";
    EXPECT_THROW(linux_service_install_script("/s", "/d", "", handover), base::Error);
}

TEST(LinuxServiceInstall, TheScriptsValuesAreFilledInOnceEscapedAndItsOwnTextStays) {
    const ServiceHandover handover{"merrowfen.service", "/c/@DST@ \"$x\"/started.txt",
                                   "/c/`r`/rollback", 45};
    const std::string text =
        linux_service_install_script("/s/@UNIT@", "/d/$(x)", "4.1\"`x`", handover);
    // A value that holds a field's name is not filled in again.
    EXPECT_THAT(text, HasSubstr("rm -f \"/c/@DST@ \\\"\\$x\\\"/started.txt\"\n"));
    EXPECT_THAT(text, HasSubstr("rm -rf \"/c/\\`r\\`/rollback\"\n"));
    EXPECT_THAT(text, HasSubstr("cp -r \"/s/@UNIT@\"/* \"/d/\\$(x)/\" || copied=\n"));
    EXPECT_THAT(text, HasSubstr("until [ \"$started\" = \"4.1\\\"\\`x\\`\" ]"));
    EXPECT_THAT(text, HasSubstr("polls=$((45 * 2))\n"));
    // bash's own expansions are the script's, untouched.
    EXPECT_THAT(text, HasSubstr("for name in \"${added[@]}\"; do\n"));
    EXPECT_THAT(text, HasSubstr("#!/bin/bash\n"));
    EXPECT_THAT(text, HasSubstr("        rm -f \"$0\"\n"));
    EXPECT_TRUE(text.ends_with("        rm \"/s/@UNIT@/main\"\n        "));
}

TEST(LinuxServiceInstall, AServiceNameThatCannotBeUsedFailsBeforeAnythingIsWritten) {
    test::TempDir dir;
    fs::create_directories(dir / "installed");
    EXPECT_THROW(linux_service_install({dir / "release", dir / "installed", false, {}, {}},
                                       {"merrowfen; reboot", "/c/started.txt", "/c/rollback", 300}),
                 base::ConfigError);
    // Nor without the release's version, which the script waits for.
    EXPECT_THROW(linux_service_install({dir / "release", dir / "installed", false, {}, {}},
                                       {"merrowfen.service", "/c/started.txt", "/c/rollback", 300}),
                 base::Error);
    EXPECT_FALSE(fs::exists(dir / "installed" / LINUX_SCRIPT_NAME));
}

TEST(LinuxInstall, HandOverFromAWorkerThreadEndsTheWholeProcess) {
    GTEST_FLAG_SET(death_test_style, "fast");
    test::TempDir dir;
    test::write_file(dir / "release/main", "#!/bin/sh\n");
    fs::create_directories(dir / "installed");
    EXPECT_EXIT(
        {
            std::thread worker([&] {
                linux_install({dir / "release", dir / "installed", false, {}, {}});
            });
            worker.join();
            std::exit(3);  // never reached: the hand-over ended the process from the worker
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(LinuxInstall, ScriptThatCannotBeWrittenIsAFailureAndTheProgramGoesOn) {
    test::TempDir dir;
    EXPECT_THROW(linux_install({dir / "release", dir / "no-such-dir", false, {}, {}}),
                 std::exception);
}

// The default template filled in, for a release in src and an installation in dst (both
// as batch_escaped_path makes them) and the log lines given.
std::string default_script(const std::string& src, const std::string& dst,
                           const std::string& log_lines) {
    std::string text =
        "@echo off\r\n"
        "setlocal DisableDelayedExpansion\r\n"
        "chcp 65001 >nul\r\n"
        "echo Waiting for the program to end...\r\n"
        "set merrowfen_tries=0\r\n"
        "if not exist \"<dst>\\main.exe\" goto merrowfen_copy\r\n"
        "del /f /q \"<dst>\\main.exe.old\" >nul 2>nul\r\n"
        "copy /y /b \"<dst>\\main.exe\" \"<dst>\\main.exe.old\" >nul 2>nul\r\n"
        "if not exist \"<dst>\\main.exe.old\" goto merrowfen_copy\r\n"
        ":merrowfen_wait\r\n"
        "del /f /q \"<dst>\\main.exe\" >nul 2>nul\r\n"
        "if not exist \"<dst>\\main.exe\" goto merrowfen_copy\r\n"
        "set /a merrowfen_tries+=1\r\n"
        "if %merrowfen_tries% geq 60 goto merrowfen_copy\r\n"
        "ping -n 2 127.0.0.1 >nul\r\n"
        "goto merrowfen_wait\r\n"
        ":merrowfen_copy\r\n"
        "echo Moving the new files into place...\r\n"
        "robocopy \"<src>\" \"<dst>\" /e /move /v /r:3 /w:1 <log>\r\n"
        "if not exist \"<dst>\\main.exe\" if exist \"<dst>\\main.exe.old\" "
        "move /y \"<dst>\\main.exe.old\" \"<dst>\\main.exe\" >nul\r\n"
        "if exist \"<dst>\\main.exe.old\" del /f /q \"<dst>\\main.exe.old\"\r\n"
        "echo Starting the new version...\r\n"
        "start \"\" \"<dst>\\main.exe\"\r\n"
        "del \"%~f0\" & exit\r\n";
    for (const auto& [marker, value] :
         {std::pair<std::string, std::string>{"<src>", src}, {"<dst>", dst}, {"<log>", log_lines}})
        for (auto at = text.find(marker); at != std::string::npos;
             at = text.find(marker, at + value.size()))
            text.replace(at, marker.size(), value);
    return text;
}

TEST(WindowsInstall, ScriptWithLogLinesAndCrLf) {
    const InstallRequest request{"C:\\ProgramData\\Merrowfen\\update_cache\\targets\\Merrowfen-4.1",
                                 "C:\\Program Files\\Merrowfen",
                                 false,
                                 {},
                                 {}};
    WindowsInstallOptions options;
    options.log_file_name = "install.log";
    const WindowsInstallScript script = windows_install_script(request, options);
    EXPECT_EQ(script.log_file_path, "C:\\Program Files\\Merrowfen\\install.log");
    EXPECT_EQ(script.text,
              default_script("C:\\ProgramData\\Merrowfen\\update_cache\\targets\\Merrowfen-4.1",
                             "C:\\Program Files\\Merrowfen",
                             "/log+:\"C:\\Program Files\\Merrowfen\\install.log\" /tee"));
    // Up to chcp the script is ASCII, so any code page reads that far the same.
    const auto chcp = script.text.find("chcp 65001 >nul\r\n");
    ASSERT_NE(chcp, std::string::npos);
    for (std::size_t i = 0; i < chcp; ++i)
        EXPECT_LT(static_cast<unsigned char>(script.text[i]), 0x80u);
}

TEST(WindowsInstall, PathsOfAnyCharactersAreEscapedInTheScriptAndLogLines) {
    // UTF-8 text of the paths on every platform; "%" doubled, the rest as it is.
    const fs::path src = fs::path(u8"C:\\Users\\Jürgen\\日本\\cache 100% a&b !x^y (1)\\rel");
    const fs::path dst = fs::path(u8"C:\\Users\\Jürgen\\日本 100% a&b !x^y (1)\\");
    WindowsInstallOptions options;
    options.log_file_name = "install.log";
    const WindowsInstallScript script = windows_install_script({src, dst, false, {}, {}}, options);
    // The INFO record names the log file as it is; the script holds it escaped.
    EXPECT_EQ(script.log_file_path,
              "C:\\Users\\J\xc3\xbcrgen\\\xe6\x97\xa5\xe6\x9c\xac 100% a&b !x^y (1)\\install.log");
    const std::string src_text =
        "C:\\Users\\J\xc3\xbcrgen\\\xe6\x97\xa5\xe6\x9c\xac\\cache 100%% a&b !x^y (1)\\rel";
    const std::string dst_text =
        "C:\\Users\\J\xc3\xbcrgen\\\xe6\x97\xa5\xe6\x9c\xac 100%% a&b !x^y (1)";
    EXPECT_EQ(script.text,
              default_script(src_text, dst_text, "/log+:\"" + dst_text + "\\install.log\" /tee"));

    // A path that would end the quotes or the line is a failure before anything is written.
    EXPECT_THROW(windows_install_script({src, "C:\\a\"&calc&\"", false, {}, {}}, options),
                 tuf::FormatError);
    options.log_file_name = "install\r\ncalc.log";
    EXPECT_THROW(windows_install_script({src, dst, false, {}, {}}, options), tuf::FormatError);
}

TEST(WindowsInstall, OptionsPurgeOverrideAndTemplateFields) {
    InstallRequest request{"S", "D", true, {"keep.txt", "config.ini"}, {}};
    WindowsInstallOptions options;
    options.batch_template = "{robocopy_options}|{log_lines}|{who}";
    options.batch_template_extra_kwargs = {{"who", "me"}};
    EXPECT_EQ(windows_install_script(request, options).text,
              "/e /move /v /r:3 /w:1 /purge /xf keep.txt config.ini||me");
    options.robocopy_options_override = std::vector<std::string>{"/mir"};
    EXPECT_EQ(windows_install_script(request, options).text, "/mir||me");

    options.batch_template_extra_kwargs = {{"dst_dir", "elsewhere"}};
    EXPECT_THROW(windows_install_script(request, options), tuf::FormatError);
    options.batch_template = "{not_supplied}";
    options.batch_template_extra_kwargs.clear();
    EXPECT_THROW(windows_install_script(request, options), tuf::FormatError);
}

}  // namespace
}  // namespace merrowfen::app
