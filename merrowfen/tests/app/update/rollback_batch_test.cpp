// The program's own hand-over batch in each Windows form: the installation kept before the
// copy, the wait for the new release's start marker, and the rollback when it does not
// come, with every path as batch_escaped_path makes it.
#include "app/update/rollback_batch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "app/windows_form.hpp"
#include "tuf/errors.hpp"

namespace merrowfen::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The request every batch here is built from: the release unpacked under the cache's targets, the
// installation in Program Files, no purge, nothing excluded, and a "version" of 4.1, which the
// marker line must equal in MARKER_CHECK and which the messages below name.
const InstallRequest REQUEST{"C:\\ProgramData\\Merrowfen\\update_cache\\targets\\Merrowfen-4.1",
                             "C:\\Program Files\\Merrowfen",
                             false,
                             {},
                             {{"log_file_name", "install.log"}, {"version", "4.1"}}};

// Rollback values that fit REQUEST: the rollback folder is expected inside update_cache (ROLLBACK
// below), old_version 4.0 appears in the rollback message and in version_set("4.0"), and
// start_seconds 45 becomes the "geq 45" limit of the wait loop.
RollbackValues values() {
    return {.update_cache = "C:\\ProgramData\\Merrowfen\\update_cache",
            .started_file = "C:\\ProgramData\\Merrowfen\\update_cache\\started.txt",
            .old_version = "4.0",
            .start_seconds = 45};
}

// As the Windows routine makes it: the program's template and fields, then the form's.
std::string script(WindowsForm form, const InstallRequest& request = REQUEST,
                   const RollbackValues& given = values()) {
    WindowsInstallOptions options;
    options.log_file_name = "install.log";
    // with_rollback comes first because it supplies the batch_template that the form step
    // dereferences, so the form's changes are made to the rollback batch rather than to the plain
    // one.
    options = with_rollback(options, request, given);
    options.batch_template = form_batch_template(form, *options.batch_template);
    const auto fields = form_batch_fields(request.kwargs.at("version"));
    options.batch_template_extra_kwargs.insert(fields.begin(), fields.end());
    return windows_install_script(request, options).text;
}

// Splits on CRLF only, so a bare LF stays inside a line. Text after the last CRLF is not returned,
// but it fails the check below. For "a\r\nb\r\n" the loop yields "a" and "b" and ends with start
// at 6, the text's size.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = text.find("\r\n"); end != std::string::npos;
         start = end + 2, end = text.find("\r\n", start))
        lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "the text does not end with a line end";
    return lines;
}

// Each expected line appears, after the one before it.
void expect_in_order(const std::vector<std::string>& lines, const std::vector<std::string>& steps,
                     const std::string& text) {
    // Each search starts just past the previous match, so a step listed twice, like MARKER_CHECK
    // or DELETE_SELF, needs two matching lines in that order, while other lines may sit between
    // steps. ASSERT_NE returns only from this helper, so the calling test goes on.
    auto at = lines.begin();
    for (const auto& step : steps) {
        const auto found = std::find(at, lines.end(), step);
        ASSERT_NE(found, lines.end()) << "missing, or not after the step before it:\n"
                                      << step << "\n\nin:\n"
                                      << text;
        at = found + 1;
    }
}

const std::string DST = "C:\\Program Files\\Merrowfen";
const std::string CACHE = "C:\\ProgramData\\Merrowfen\\update_cache";
const std::string ROLLBACK = CACHE + "\\rollback";
// Robocopy appends its log to install.log in the installation, and /tee also writes it to the
// console.
const std::string LOG = "/log+:\"" + DST + "\\install.log\" /tee";
const std::string TO_LOG = ">>\"" + DST + "\\install.log\" ";
const std::string MARKER_CHECK = "if exist \"" + CACHE +
                                 "\\started.txt\" for /f \"usebackq delims=\" %%v in (\"" + CACHE +
                                 "\\started.txt\") do if \"%%v\"==\"4.1\" set merrowfen_started=1";
// Mirrors the installation into the rollback folder before anything is copied, leaving out
// install.log and main.exe.old. /is and /it also copy files robocopy would count as the same or
// tweaked.
const std::string KEEP = "robocopy \"" + DST + "\" \"" + ROLLBACK +
                         "\" /mir /is /it /r:3 /w:1 /xf \"install.log\" \"main.exe.old\" " + LOG;
const std::string COPY = "robocopy \"" + CACHE + "\\targets\\Merrowfen-4.1\" \"" + DST +
                         "\" /e /move /v /r:3 /w:1 " + LOG;
// Runs the main.exe kept in the rollback folder, not the one just copied, to end the
// installation's programs, with its output and errors sent to the log.
const std::string END_NEW = "\"" + ROLLBACK + "\\main.exe\" --installer-step end-programs \"" +
                            DST + "\" " + TO_LOG + "2>&1";
// Mirroring back removes files the release added. Only install.log is left out, so the log of this
// attempt stays.
const std::string PUT_BACK = "robocopy \"" + ROLLBACK + "\" \"" + DST +
                             "\" /mir /is /it /r:3 /w:1 /xf \"install.log\" " + LOG;
// %~f0 is the running batch's full path, so the batch removes itself and exits.
const std::string DELETE_SELF = "del \"%~f0\" & exit";

// The && lets reg add run only when the Uninstall key already exists; when the key is missing,
// nothing is written.
std::string version_set(const std::string& version) {
    return "reg query \"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Merrowfen\" "
           ">nul 2>nul && reg add "
           "\"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Merrowfen\" /v "
           "DisplayVersion /t REG_SZ /d \"" +
           version + "\" /f >nul";
}

TEST(RollbackBatch, EachFormKeepsCopiesStartsWaitsAndRollsBackInThatOrder) {
    const std::string start_plain = "start \"\" \"" + DST + "\\main.exe\"";
    const std::string start_logon = "start \"\" \"" + DST + "\\merrowfen-logon.exe\"";
    const std::string net_stop = "net stop \"Merrowfen\" >nul 2>nul";
    const std::string net_start = "net start \"Merrowfen\" >nul 2>nul";
    const std::vector<std::string> before_start = {
        "chcp 65001 >nul",
        ":merrowfen_wait",
        ":merrowfen_keep",
        MARKER_CHECK,
        "if defined merrowfen_started del /f /q \"" + CACHE + "\\started.txt\"",
        "rd /s /q \"" + ROLLBACK + "\" >nul 2>nul",
        KEEP,
        "if errorlevel 8 goto merrowfen_not_kept",
        "if exist \"" + DST + "\\main.exe.old\" copy /y /b \"" + DST + "\\main.exe.old\" \"" +
            ROLLBACK + "\\main.exe\" >nul",
        "if not exist \"" + ROLLBACK + "\\main.exe\" goto merrowfen_not_kept",
        COPY,
        "if errorlevel 8 goto merrowfen_not_copied"};
    // Each pass checks the marker, gives up once merrowfen_waited reaches 45, and pauses with
    // ping's two echoes, about a second, before looping. On success the rollback folder is removed
    // and the batch deletes itself.
    const std::vector<std::string> wait = {":merrowfen_wait_started",
                                           MARKER_CHECK,
                                           "if defined merrowfen_started goto merrowfen_came_up",
                                           "if %merrowfen_waited% geq 45 goto merrowfen_roll_back",
                                           "ping -n 2 127.0.0.1 >nul",
                                           "goto merrowfen_wait_started",
                                           ":merrowfen_came_up",
                                           TO_LOG + "echo Release 4.1 has started.",
                                           "rd /s /q \"" + ROLLBACK + "\" >nul 2>nul",
                                           DELETE_SELF,
                                           ":merrowfen_roll_back",
                                           ":merrowfen_put_back"};
    struct Case {
        WindowsForm form;
        std::vector<std::string> first_steps;  // the form's own, before the wait
        std::vector<std::string> start_new;
        std::vector<std::string> end_new;
        std::vector<std::string> start_old;
    };
    // The service form stops first, sets DisplayVersion to the new version before starting, stops
    // again before ending the programs, and on rollback sets 4.0 and starts. The other forms only
    // start main.exe or merrowfen-logon.exe.
    const Case cases[] = {
        {WindowsForm::Plain, {}, {start_plain}, {END_NEW}, {start_plain}},
        {WindowsForm::Logon, {}, {start_logon}, {END_NEW}, {start_logon}},
        {WindowsForm::Service,
         {net_stop},
         {version_set("4.1"), net_start},
         {net_stop, END_NEW},
         {version_set("4.0"), net_start}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.form));
        const std::string text = script(c.form);
        std::vector<std::string> steps = {"chcp 65001 >nul"};
        steps.insert(steps.end(), c.first_steps.begin(), c.first_steps.end());
        // Skips before_start's chcp, which is already pushed, so a form's first steps land between
        // chcp and the labels.
        steps.insert(steps.end(), before_start.begin() + 1, before_start.end());
        steps.insert(steps.end(), c.start_new.begin(), c.start_new.end());
        steps.insert(steps.end(), wait.begin(), wait.end());
        steps.insert(steps.end(), c.end_new.begin(), c.end_new.end());
        steps.push_back(PUT_BACK);
        steps.push_back(TO_LOG + "echo Rolled back to 4.0, which is started again.");
        steps.insert(steps.end(), c.start_old.begin(), c.start_old.end());
        steps.push_back(DELETE_SELF);
        // A copy that failed: put back as above, the new program never started.
        steps.push_back(":merrowfen_not_copied");
        steps.push_back(TO_LOG +
                        "echo Release 4.1 could not be copied into the installation: the files "
                        "of 4.0 are put back.");
        // The failed copy jumps back to merrowfen_put_back, so the lines after that label, listed
        // above, serve both ways out.
        steps.push_back("goto merrowfen_put_back");
        // Files that could not be kept: nothing installed, the old program started again.
        steps.push_back(":merrowfen_not_kept");
        steps.insert(steps.end(), c.start_old.begin(), c.start_old.end());
        steps.push_back(DELETE_SELF);
        expect_in_order(lines_of(text), steps, text);
        // Lines in order may sit among others, so these checks add that the other forms' start and
        // net lines appear nowhere.
        if (c.form != WindowsForm::Plain) {
            EXPECT_THAT(text, Not(HasSubstr(start_plain))) << text;
        }
        if (c.form != WindowsForm::Service) {
            EXPECT_THAT(text, Not(HasSubstr("net "))) << text;
        }
    }
}

TEST(RollbackBatch, EveryJumpHasItsLabelAndTheLinesUpToChcpAreAscii) {
    for (const WindowsForm form : {WindowsForm::Plain, WindowsForm::Service, WindowsForm::Logon}) {
        SCOPED_TRACE(static_cast<int>(form));
        const std::string text = script(form);
        const auto lines = lines_of(text);
        // A jump is a line ending in goto and a lowercase label; each one needs a line that is
        // exactly ":" followed by the label.
        const std::regex jump("goto ([a-z_]+)$");
        int jumps = 0;
        for (const auto& line : lines) {
            std::smatch m;
            if (!std::regex_search(line, m, jump)) continue;
            ++jumps;
            EXPECT_NE(std::find(lines.begin(), lines.end(), ":" + m[1].str()), lines.end()) << line;
        }
        // Requiring at least 10 jumps keeps a template whose gotos the regex misses from passing
        // with nothing checked.
        EXPECT_GE(jumps, 10);
        const auto chcp = text.find("chcp 65001 >nul\r\n");
        ASSERT_NE(chcp, std::string::npos);
        for (std::size_t i = 0; i < chcp; ++i)
            EXPECT_LT(static_cast<unsigned char>(text[i]), 0x80u);
        // Nothing of the template is left unfilled.
        EXPECT_THAT(text, Not(HasSubstr("{"))) << text;
    }
}

TEST(RollbackBatch, PathsAreEscapedAndWhatCouldSteerACommandIsRefused) {
    // "%" doubled, the rest of any character as it is, in every path the program adds.
    RollbackValues odd = values();
    odd.update_cache = u8"C:\\Users\\Jürgen\\cache 100% a&b !x^y (1)";
    odd.started_file = u8"C:\\Users\\Jürgen\\cache 100% a&b !x^y (1)\\started.txt";
    // The installation's trailing backslash gives no doubled separator, and its % is doubled. The
    // ü passes through as its UTF-8 bytes, and &, !, ^ and the brackets stay as they are.
    const auto fields = rollback_batch_fields(odd, "C:\\P 100%\\", "install.log", "4.1");
    EXPECT_EQ(fields.at("rollback_dir"),
              "C:\\Users\\J\xc3\xbcrgen\\cache 100%% a&b !x^y (1)\\rollback");
    EXPECT_EQ(fields.at("started_file"),
              "C:\\Users\\J\xc3\xbcrgen\\cache 100%% a&b !x^y (1)\\started.txt");
    EXPECT_EQ(fields.at("install_log"), "C:\\P 100%%\\install.log");
    EXPECT_EQ(fields.at("log_file_name"), "install.log");
    EXPECT_EQ(fields.at("start_seconds"), "45");
    EXPECT_THAT(
        script(WindowsForm::Plain, REQUEST, odd),
        HasSubstr("\"C:\\Users\\J\xc3\xbcrgen\\cache 100%% a&b !x^y (1)\\rollback\\main.exe\" "
                  "--installer-step end-programs"));

    struct Case {
        const char* what;
        InstallRequest request;
        RollbackValues values;
        std::optional<std::string> log_file_name;
    };
    auto request_with = [](const std::string& version) {
        InstallRequest r = REQUEST;
        r.kwargs["version"] = version;
        return r;
    };
    // A generic lambda: each case gets values() with one field changed by the lambda it passes.
    auto values_with = [](auto change) {
        RollbackValues v = values();
        change(v);
        return v;
    };
    InstallRequest no_version = REQUEST;
    no_version.kwargs.erase("version");
    // Each case must make with_rollback throw tuf::FormatError. They cover quotes, %, spaces or
    // line ends in the values, a missing version, a wait of 0, and a log name that is absent,
    // empty, or holds a wildcard, a folder or %.
    const Case cases[] = {
        {"a version with a command", request_with("4.1\" & calc & \""), values(), "install.log"},
        {"a version with a variable", request_with("4.1%PATH%"), values(), "install.log"},
        {"no version", no_version, values(), "install.log"},
        {"an old version with a space", REQUEST,
         values_with([](RollbackValues& v) { v.old_version = "4 0"; }), "install.log"},
        {"a marker path with a quote", REQUEST,
         values_with([](RollbackValues& v) { v.started_file = "C:\\a\"&calc&\"\\started.txt"; }),
         "install.log"},
        {"a cache with a line end", REQUEST,
         values_with([](RollbackValues& v) { v.update_cache = "C:\\a\r\ncalc"; }), "install.log"},
        {"no wait", REQUEST, values_with([](RollbackValues& v) { v.start_seconds = 0; }),
         "install.log"},
        {"a log name with a wildcard", REQUEST, values(), "*.log"},
        {"a log name with a folder", REQUEST, values(), "logs\\install.log"},
        {"a log name with a variable", REQUEST, values(), "%TEMP%.log"},
        {"no log file", REQUEST, values(), std::nullopt},
        {"an empty log file name", REQUEST, values(), ""},
    };
    for (const auto& c : cases) {
        WindowsInstallOptions options;
        options.log_file_name = c.log_file_name;
        EXPECT_THROW(with_rollback(options, c.request, c.values), tuf::FormatError) << c.what;
    }
}

TEST(RollbackBatch, TheRoutineGetsTheTemplateAndKeepsTheFieldsItWasGiven) {
    WindowsInstallOptions options;
    options.log_file_name = "install.log";
    // with_rollback keeps the log file name it was given, adds the program and both versions to
    // the fields, and leaves process_creation_flags testing false.
    const WindowsInstallOptions made = with_rollback(options, REQUEST, values());
    EXPECT_EQ(made.batch_template, std::string(ROLLBACK_BATCH_TEMPLATE));
    EXPECT_EQ(made.batch_template_extra_kwargs.at("program"), "main.exe");
    EXPECT_EQ(made.batch_template_extra_kwargs.at("version"), "4.1");
    EXPECT_EQ(made.batch_template_extra_kwargs.at("old_version"), "4.0");
    EXPECT_EQ(made.log_file_name, "install.log");
    EXPECT_FALSE(made.process_creation_flags);
}

}  // namespace
}  // namespace merrowfen::app
