#include "app/update/install.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/error.hpp"
#include "helpers/planted_links.hpp"
#include "helpers/temp_dir.hpp"
#include "tuf/errors.hpp"

namespace merrowfen::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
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

TEST(LinuxServiceInstall, StopsTheServiceCopiesAndStartsItAgain) {
    // The script really runs, with a systemctl that notes each call and what main held then:
    // the service is stopped before the copy and started after it, and main is not run.
    test::TempDir dir;
    const fs::path src = dir / "release";
    const fs::path dst = dir / "inst \"$(touch PWNED)\"";
    test::write_file(src / "main", "new\n");
    test::write_file(dst / "main", "old\n");
    test::write_file(dir / "bin/systemctl",
                     "#!/bin/sh\necho \"$* $(cat \"$MAIN\")\" >> \"$CALLS\"\n");
    fs::permissions(dir / "bin/systemctl", fs::perms(0755));
    test::write_file(dir / "run.sh",
                     linux_service_install_script(src.string(), dst.string(), "merrowfen.service"));
    const std::string command = "cd '" + dir.path().string() + "' && PATH='" +
                                (dir / "bin").string() + ":/usr/bin:/bin' CALLS=calls MAIN='" +
                                (dst / "main").string() + "' bash run.sh";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(test::read_file(dir / "calls"),
              "stop merrowfen.service old\nstart merrowfen.service new\n");
    EXPECT_EQ(test::read_file(dst / "main"), "new\n");
    EXPECT_FALSE(fs::exists(src / "main"));
    EXPECT_FALSE(fs::exists(dir / "run.sh"));
    EXPECT_FALSE(fs::exists(dir / "PWNED"));
}

TEST(LinuxServiceInstall, OnlyAPlainServiceNameIsWrittenIntoTheScript) {
    for (const char* unit : {"merrowfen.service", "merrowfen@opt.service", "a-b_c:d.service"})
        EXPECT_THAT(linux_service_install_script("/s", "/d", unit),
                    HasSubstr(std::string("systemctl start \"") + unit + "\"\n"));
    for (const char* unit : {"", "merrowfen", ".service", "merrowfen.timer", "a b.service",
                             "x\".service", "$(reboot).service", "a/b.service", "a\nb.service"})
        EXPECT_THROW(linux_service_install_script("/s", "/d", unit), base::ConfigError) << unit;
}

TEST(LinuxServiceInstall, AServiceNameThatCannotBeUsedFailsBeforeAnythingIsWritten) {
    test::TempDir dir;
    fs::create_directories(dir / "installed");
    EXPECT_THROW(linux_service_install({dir / "release", dir / "installed", false, {}, {}},
                                       "merrowfen; reboot"),
                 base::ConfigError);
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
