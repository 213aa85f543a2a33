/*
 * Tests the update hand-over scripts in app/install. linux_install_script and
 * windows_install_script build a bash or batch script text from a source directory, a target
 * directory and options. linux_install writes that script into the target, starts it and ends the
 * process with code 0. The Linux tests run the generated script for real and check the files it
 * leaves behind, while the Windows tests only compare the text. tuf::InstallRequest carries the
 * source, the target, a purge flag, the files to keep and extra keyword arguments.
 */
#include "app/install.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "helpers/temp_dir.hpp"
#include "tuf/errors.hpp"

namespace merrowfen::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The whole text is compared, including the eight-space indents and the trailing spaces. The
// script removes only main from the source directory, then removes itself through "$0".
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

// The target name holds $(...), backticks, a backslash and $HOME. Each must reach cp and the start
// command as literal text, or PWNED1 or PWNED2 would appear in the working directory.
TEST(LinuxInstall, DirectoryNamesCannotRunCommands) {
    // The script really runs: copies, starts the new main, cleans up, and nothing else.
    test::TempDir dir;
    const fs::path src = dir / "src";
    const fs::path dst = dir / "inst \"$(touch PWNED1)\" `touch PWNED2` \\ $HOME";
    test::write_file(src / "main", "#!/bin/sh\necho started > \"$(dirname \"$0\")/started\"\n");
    test::write_file(src / "data.txt", "new");
    fs::create_directories(dst);
    test::write_file(dir / "run.sh", linux_install_script(src.string(), dst.string()));
    // The script runs with dir as the working directory, so any touch would land there and rm "$0"
    // removes dir/run.sh.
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
    // The third argument is a regular expression matched against stderr, so the braces of the
    // unused kwargs JSON are escaped.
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
    // The script waits two seconds and deletes itself last, so this polls up to 100 × 100 ms = 10
    // s for it to finish.
    for (int i = 0; i < 100 && fs::exists(dst / "update_and_restart.sh"); ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(test::read_file(dst / "started"), "new\n");
    EXPECT_FALSE(fs::exists(dst / "update_and_restart.sh"));
}

TEST(LinuxInstall, HandOverFromAWorkerThreadEndsTheWholeProcess) {
    GTEST_FLAG_SET(death_test_style, "fast");
    test::TempDir dir;
    test::write_file(dir / "release/main", "#!/bin/sh\n");
    fs::create_directories(dir / "installed");
    // Exit code 0 shows that linux_install ended the process from inside the worker thread. Had it
    // returned, join and exit(3) would follow.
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

// The target directory does not exist, so writing the script fails. This runs without EXPECT_EXIT,
// so an exit here would end the test binary instead of throwing.
TEST(LinuxInstall, ScriptThatCannotBeWrittenIsAFailureAndTheProgramGoesOn) {
    test::TempDir dir;
    EXPECT_THROW(linux_install({dir / "release", dir / "no-such-dir", false, {}, {}}),
                 std::exception);
}

// The log path is the target directory joined with log_file_name. Each line ends in CR LF, and the
// last line deletes the running batch file through %~f0.
TEST(WindowsInstall, ScriptWithLogLinesAndCrLf) {
    const tuf::InstallRequest request{
        "C:\\ProgramData\\Merrowfen\\update_cache\\targets\\Merrowfen-4.1",
        "C:\\Program Files\\Merrowfen",
        false,
        {},
        {}};
    WindowsInstallOptions options;
    options.log_file_name = "install.log";
    const WindowsInstallScript script = windows_install_script(request, options);
    EXPECT_EQ(script.log_file_path, "C:\\Program Files\\Merrowfen\\install.log");
    EXPECT_EQ(script.text,
              "@echo off\r\n"
              "echo Waiting for the program to end...\r\n"
              "timeout /t 2 /nobreak > nul\r\n"
              "echo Moving the new files into place...\r\n"
              "robocopy \"C:\\ProgramData\\Merrowfen\\update_cache\\targets\\Merrowfen-4.1\" "
              "\"C:\\Program Files\\Merrowfen\" /e /move /v /r:3 /w:1 "
              "/log+:\"C:\\Program Files\\Merrowfen\\install.log\" /tee\r\n"
              "echo Starting the new version...\r\n"
              "start \"\" \"C:\\Program Files\\Merrowfen\\main.exe\"\r\n"
              "(goto) 2>nul & del \"%~f0\"\r\n");
}

// The purge flag adds /purge, and the keep list follows /xf. {log_lines} stays empty because no
// log_file_name is set, and the extra keyword fills {who}.
TEST(WindowsInstall, OptionsPurgeOverrideAndTemplateFields) {
    tuf::InstallRequest request{"S", "D", true, {"keep.txt", "config.ini"}, {}};
    WindowsInstallOptions options;
    options.batch_template = "{robocopy_options}|{log_lines}|{who}";
    options.batch_template_extra_kwargs = {{"who", "me"}};
    EXPECT_EQ(windows_install_script(request, options).text,
              "/e /move /v /r:3 /w:1 /purge /xf keep.txt config.ini||me");
    // An override replaces every robocopy option, /purge and /xf included.
    options.robocopy_options_override = std::vector<std::string>{"/mir"};
    EXPECT_EQ(windows_install_script(request, options).text, "/mir||me");

    // An extra keyword that reuses a built-in field name such as dst_dir is refused. A placeholder
    // with no value is refused too.
    options.batch_template_extra_kwargs = {{"dst_dir", "elsewhere"}};
    EXPECT_THROW(windows_install_script(request, options), tuf::FormatError);
    options.batch_template = "{not_supplied}";
    options.batch_template_extra_kwargs.clear();
    EXPECT_THROW(windows_install_script(request, options), tuf::FormatError);
}

}  // namespace
}  // namespace merrowfen::app
