// The Windows forms' texts: the form an argument list asks for, the settings file's
// lines, the hand-over's batch template made for the service and the log-on form, and the
// order in which the service ends for a hand-over.
#include "app/windows_form.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/update/install.hpp"
#include "base/error.hpp"
#include "helpers/log_capture.hpp"
#include "tuf/windows_batch.hpp"

namespace merrowfen::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Only an exact, case-sensitive --service or --logon in first place picks a form and is removed
// from args. Anywhere else, or in other case, the arguments stay as they are and the form is
// Plain.
TEST(WindowsForm, TheFirstArgumentChoosesTheFormAndIsTakenAway) {
    struct Case {
        std::vector<std::string> args;
        WindowsForm form;
        std::vector<std::string> rest;
    };
    const Case cases[] = {
        {{}, WindowsForm::Plain, {}},
        {{"--service"}, WindowsForm::Service, {}},
        {{"--logon", "x"}, WindowsForm::Logon, {"x"}},
        {{"x", "--service"}, WindowsForm::Plain, {"x", "--service"}},
        {{"--Service"}, WindowsForm::Plain, {"--Service"}},
    };
    for (const auto& c : cases) {
        auto args = c.args;
        EXPECT_EQ(form_of(args), c.form) << testing::PrintToString(c.args);
        EXPECT_EQ(args, c.rest);
    }
}

TEST(SettingsFile, NameValueLinesCommentsQuotesAndWhatIsRefused) {
    std::vector<std::string> problems;
    // Blank and # lines are skipped and names and values are trimmed; CRLF and LF both end a line.
    // Surrounding double or single quotes are removed while = and # inside are kept, an empty
    // value is taken, and the last line needs no line end. Refused lines are reported by 1-based
    // number: 8 has no =, 9 starts its name with a digit, and 10 has a space in its name.
    const auto entries = parse_settings_file(
        "# written by the installer\r\n"
        "\r\n"
        "MERROWFEN_UPDATE_HOST=updates.example:8443\r\n"
        "  MERROWFEN_SMTP_SERVER = mail.example \r\n"
        "MERROWFEN_SMTP_SENDER=\"Backup <b@example>\"\n"
        "EMPTY=\n"
        "QUOTE='a=b # c'\n"
        "no equals sign\n"
        "1BAD=x\n"
        "BAD NAME=x\n"
        "LAST=without line end",
        &problems);
    EXPECT_EQ(entries, (Entries{{"MERROWFEN_UPDATE_HOST", "updates.example:8443"},
                                {"MERROWFEN_SMTP_SERVER", "mail.example"},
                                {"MERROWFEN_SMTP_SENDER", "Backup <b@example>"},
                                {"EMPTY", ""},
                                {"QUOTE", "a=b # c"},
                                {"LAST", "without line end"}}));
    EXPECT_EQ(problems, (std::vector<std::string>{"line 8", "line 9", "line 10"}));
    // With nothing to report, a null problems pointer is accepted.
    EXPECT_TRUE(parse_settings_file("", nullptr).empty());
    EXPECT_TRUE(parse_settings_file("# only a comment\r\n", nullptr).empty());
}

// Fills the default tuf template, made into the given form, for a request with empty kwargs, so
// the version reaches the batch only through form_batch_fields.
std::string filled(WindowsForm form, const std::string& version = "4.1") {
    WindowsInstallOptions options;
    options.batch_template = form_batch_template(form, tuf::WINDOWS_BATCH_TEMPLATE);
    const auto fields = form_batch_fields(version);
    options.batch_template_extra_kwargs.insert(fields.begin(), fields.end());
    options.log_file_name = "install.log";
    InstallRequest request{"C:\\ProgramData\\Merrowfen\\update_cache\\targets\\Merrowfen-4.1",
                           "C:\\Program Files\\Merrowfen",
                           false,
                           {},
                           {}};
    return windows_install_script(request, options).text;
}

TEST(FormBatchTemplate, TheServiceIsStoppedWaitedForAndStartedAgainWithItsVersionSet) {
    const std::string text = filled(WindowsForm::Service);
    // Each line is searched for with its CRLF, so only a whole line's end matches. The checks
    // below put stop, the wait label, copy, version and start in running order.
    const auto stop = text.find("net stop \"Merrowfen\" >nul 2>nul\r\n");
    const auto wait = text.find(":merrowfen_wait\r\n");
    const auto copy = text.find("robocopy ");
    const auto version = text.find(
        "reg query \"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Merrowfen\" "
        ">nul 2>nul && reg add "
        "\"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Merrowfen\" /v "
        "DisplayVersion /t REG_SZ /d \"4.1\" /f >nul\r\n");
    const auto start = text.find("net start \"Merrowfen\" >nul 2>nul\r\n");
    ASSERT_NE(stop, std::string::npos) << text;
    ASSERT_NE(version, std::string::npos) << text;
    ASSERT_NE(start, std::string::npos) << text;
    // After chcp, which the lines before it must stay ASCII for; in the order it runs.
    EXPECT_LT(text.find("chcp 65001 >nul\r\n"), stop);
    EXPECT_LT(stop, wait);
    EXPECT_LT(wait, copy);
    EXPECT_LT(copy, version);
    EXPECT_LT(version, start);
    EXPECT_LT(start, text.find("del \"%~f0\" & exit"));
    // The service manager starts the program, not the batch file.
    EXPECT_THAT(text, Not(HasSubstr("start \"\" ")));
}

TEST(FormBatchTemplate, TheLogOnFormStartsTheLogOnProgramAndThePlainFormIsUnchanged) {
    // The log-on form starts merrowfen-logon.exe, has no line ending in a quoted main.exe path,
    // and deletes main.exe from the installation. The plain form returns the template untouched.
    const std::string logon = filled(WindowsForm::Logon);
    EXPECT_THAT(logon,
                HasSubstr("start \"\" \"C:\\Program Files\\Merrowfen\\merrowfen-logon.exe\"\r\n"));
    EXPECT_THAT(logon, Not(HasSubstr("\\main.exe\"\r\n")));
    EXPECT_THAT(logon, HasSubstr("del /f /q \"C:\\Program Files\\Merrowfen\\main.exe\" >nul"));
    EXPECT_THAT(logon, Not(HasSubstr("net ")));
    EXPECT_EQ(form_batch_template(WindowsForm::Plain, tuf::WINDOWS_BATCH_TEMPLATE),
              tuf::WINDOWS_BATCH_TEMPLATE);
}

TEST(FormBatchTemplate, ATemplateWithoutTheStartLineAndAVersionThatIsNoneAreRefused) {
    // Without the template's start line, the service and log-on forms throw base::Error. A version
    // that is empty or holds a quote, a space or % is refused, while dots and a hyphen pass.
    EXPECT_THROW(form_batch_template(WindowsForm::Service, "@echo off\n"), base::Error);
    EXPECT_THROW(form_batch_template(WindowsForm::Logon, "@echo off\n"), base::Error);
    for (const std::string version : {"", "4.1\" & calc & \"", "4 1", "4.1%PATH%"})
        EXPECT_THROW(form_batch_fields(version), base::Error) << version;
    EXPECT_EQ(form_batch_fields("4.1.0-rc1").at("version"), "4.1.0-rc1");
}

// The batch's `net stop` returns once the service has reported its stop, and the process
// may end from then on: the hand-over's record must be in the console log's file by then.
TEST(ServiceHandover, TheRecordIsWrittenOutBeforeTheStopIsReportedAndNothingIsLoggedAfter) {
    // The record is logged before the write-out, so it is all the capture holds when
    // write_out_console_log runs, and the stop is reported only after that. The final equality
    // shows nothing more was logged afterwards.
    test::LogCapture capture;
    std::vector<std::string> steps;
    std::string logged_when_written_out;
    end_service_for_handover({.write_out_console_log =
                                  [&] {
                                      steps.push_back("console log written out");
                                      logged_when_written_out = capture.text();
                                  },
                              .report_stopped = [&] { steps.push_back("stop reported"); }});
    EXPECT_EQ(steps, (std::vector<std::string>{"console log written out", "stop reported"}));
    EXPECT_EQ(logged_when_written_out,
              "INFO:main:Dienst Merrowfen übergibt an das Update und meldet sich beendet.\n");
    // What is logged after the write-out no longer reaches the file.
    EXPECT_EQ(capture.text(), logged_when_written_out);
}

}  // namespace
}  // namespace merrowfen::app
