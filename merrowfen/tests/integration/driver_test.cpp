// The start-up sequence on the real binary: first lines, records in file order, the
// failures that end start-up, and the stop by SIGTERM.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/program_fixture.hpp"

namespace merrowfen::test {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using DriverTest = ProgramFixture;

// The literal joins BUILD_VERSION at compile time; stderr must begin with exactly this line.
const char* const BANNER = "INFO:main:Merrowfen " BUILD_VERSION;

// Builds a repository record that passes validation under the given name. `extra` is pasted just
// before the closing brace, so it must begin with a comma to keep the JSON valid.
std::string record(const std::string& name, const std::string& extra = "") {
    return R"({"REPO_NAME": ")" + name +
           R"(", "FILES_TO_BACKUP": "/nonexistent", "RESTIC_PASSWORD": "pw", "BACKUP_INTERVAL": 60,
               "REPO_BACKEND": "LOCAL", "REPO_URL": "/nonexistent", "RESTIC_PACK_SIZE": "16",
               "EXCLUDE_FILES": "")" +
           extra + "}";
}

// With an empty list, the program must reach its banner, keep running and end with status 0 on
// SIGTERM, logging neither an added nor a rejected repository.
TEST_F(DriverTest, ModuleDirFirstThenBannerAndRunsWithoutRepositoriesUntilSigterm) {
    write_config(R"({"LOG_LEVEL": "INFO", "REPOSITORIES": []})");
    auto run = start();
    ASSERT_TRUE(run->wait_for_err(BANNER));
    EXPECT_TRUE(run->running());
    EXPECT_EQ(stop(*run), 0);

    const auto out = lines(run->out());
    ASSERT_FALSE(out.empty());
    // canonical resolves symlinks and `..`, so the first stdout line must be the resolved app
    // directory, not the path as the build spelled it.
    EXPECT_EQ(out.front(), std::filesystem::canonical(MERROWFEN_SOURCE_DIR "/app").string());
    EXPECT_THAT(run->err(), StartsWith(std::string(BANNER) + "\n"));
    EXPECT_THAT(run->err(), Not(HasSubstr("Füge Repo")));
    EXPECT_THAT(run->err(), Not(HasSubstr("ungültige Konfiguration")));
}

// A second start of the same installation ends at once instead of running every backup
// a second time; once the first program has ended, even by SIGKILL, a start works again.
TEST_F(DriverTest, ASecondStartOfTheSameInstallationEndsAndTheLockDiesWithItsHolder) {
    // The fake tool lets the first program reach the point where it adds its repository, which
    // proves it holds the lock before the second start.
    install_tool(FAKE_RESTIC_BINARY);
    write_config(R"({"LOG_LEVEL": "INFO", "REPOSITORIES": [)" + record("Einmal") + "]}");
    auto first = start();
    ASSERT_TRUE(first->wait_for_err("Füge Repo Einmal zum Scheduler hinzu."));
    auto second = start();
    // The second start must fail with status 1 before it adds any repository.
    EXPECT_EQ(second->wait_exit(60s), 1);
    EXPECT_THAT(second->err(), HasSubstr("Merrowfen läuft für diese Installation schon"));
    EXPECT_THAT(second->err(), Not(HasSubstr("Füge Repo")));
    EXPECT_TRUE(first->running());

    first->send(SIGKILL);
    // Waiting for the exit matters: the third start must only begin after the killed holder is
    // gone, which is when the lock must be free again.
    first->wait_exit(60s);
    auto third = start();
    ASSERT_TRUE(third->wait_for_err("Füge Repo Einmal zum Scheduler hinzu.")) << third->err();
    EXPECT_EQ(stop(*third), 0);
}

// The middle record has a null FILES_TO_BACKUP, so it is rejected with an ERROR but does not end
// start-up. The three messages must appear in the file's order.
TEST_F(DriverTest, RecordsAreTestedAndLoggedInFileOrder) {
    install_tool(FAKE_RESTIC_BINARY);
    write_config(R"({"LOG_LEVEL": "INFO", "REPOSITORIES": [)" + record("Erstes") + "," +
                 R"({"REPO_NAME": "Zweites", "FILES_TO_BACKUP": null},)" + record("Drittes") +
                 "]}");
    auto run = start();
    // Waits for two "Job: " lines, one per accepted record; only then are both runs and all three
    // messages logged.
    ASSERT_TRUE(run->wait_for_out("Job: ", 60s, 2));
    EXPECT_EQ(stop(*run), 0);

    const std::string err = run->err();
    const auto first = err.find("INFO:app:Füge Repo Erstes zum Scheduler hinzu.\n");
    const auto second = err.find("ERROR:app:Repo Zweites hat ungültige Konfiguration.\n");
    const auto third = err.find("INFO:app:Füge Repo Drittes zum Scheduler hinzu.\n");
    ASSERT_NE(first, std::string::npos) << err;
    ASSERT_NE(second, std::string::npos) << err;
    ASSERT_NE(third, std::string::npos) << err;
    // The offsets from find compare the positions in stderr, so these two checks prove the order
    // Erstes, Zweites, Drittes.
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    // Both accepted repositories ran at once, the rejected one never.
    EXPECT_EQ(count(run->out(), "Job: Erstes\n"), 1);
    EXPECT_EQ(count(run->out(), "Job: Drittes\n"), 1);
    EXPECT_EQ(count(run->out(), "Job: Zweites"), 0);
}

// An interval of 0 or fewer minutes leaves out that record only: no backup and no update
// check for it, and the others run as before.
TEST_F(DriverTest, ARecordWithAnIntervalOfZeroOrLessIsLeftOutAndTheOthersRun) {
    install_tool(FAKE_RESTIC_BINARY);
    // Swaps the interval that record() writes for `minutes`. It relies on record() containing
    // exactly `"BACKUP_INTERVAL": 60`; otherwise find returns npos and replace would be misused.
    auto with_interval = [](const std::string& name, const std::string& minutes) {
        auto text = record(name);
        const std::string from = R"("BACKUP_INTERVAL": 60)";
        text.replace(text.find(from), from.size(), R"("BACKUP_INTERVAL": )" + minutes);
        return text;
    };
    // Covers both zero and a negative fraction, with the valid record between them, so a rejection
    // cannot stop the records that follow it.
    write_config(R"({"LOG_LEVEL": "INFO", "REPOSITORIES": [)" + with_interval("Null", "0") + "," +
                 record("Gut") + "," + with_interval("Negativ", "-1.5") + "]}");
    auto run = start();
    const std::string skipped = "DEBUG:app:No update check: MERROWFEN_UPDATE_HOST is not set.\n";
    ASSERT_TRUE(run->wait_for_out("Job: Gut\n")) << run->err();
    // Waiting for the skipped-update line as well as Gut's job means the scheduled checks have run
    // before the stop, so the count below is final.
    ASSERT_TRUE(run->wait_for_err(skipped)) << run->err();
    EXPECT_EQ(stop(*run), 0);

    const std::string err = run->err();
    for (const char* name : {"Null", "Negativ"}) {
        EXPECT_THAT(err, HasSubstr(std::string("ERROR:app:Repo ") + name +
                                   " hat ungültige Konfiguration. BACKUP_INTERVAL muss größer "
                                   "als 0 sein (Minuten zwischen zwei Backups).\n"))
            << err;
        EXPECT_EQ(count(run->out(), std::string("Job: ") + name), 0);
    }
    EXPECT_THAT(err, HasSubstr("INFO:app:Füge Repo Gut zum Scheduler hinzu.\n"));
    EXPECT_THAT(err, Not(HasSubstr("Programmstart fehlgeschlagen")));
    // The scheduled update checks (all due at start, one after the other): one, for "Gut".
    EXPECT_EQ(count(err, skipped), 1) << err;
}

// Each configuration must end start-up with status 1, the general failure line and a text that
// names the cause. The last case is cut off in the middle and must be reported as invalid JSON.
TEST_F(DriverTest, StartUpFailuresEndWithStatusOneNamingTheCause) {
    const struct {
        const char* config;
        const char* named;
    } CASES[] = {
        {R"({"REPOSITORIES": []})", "missing key LOG_LEVEL"},
        {R"({"LOG_LEVEL": "INFO"})", "missing key REPOSITORIES"},
        {R"({"LOG_LEVEL": "INFO", "REPOSITORIES": [{"FILES_TO_BACKUP": null}]})",
         "missing key REPO_NAME"},
        {R"({"LOG_LEVEL": "INFO", "REPOSITORIES": [{"REPO_NAME": "x", "FILES_TO_BACKUP": "/a"}]})",
         "missing key RESTIC_PASSWORD"},
        {R"({"LOG_LEVEL": "INFO", "REPOSITORIES": [{"REPO_NAME": "x", "FILES_TO_BACKUP": "/a",
             "RESTIC_PASSWORD": "p", "BACKUP_INTERVAL": "often", "REPO_BACKEND": "LOCAL"}]})",
         "BACKUP_INTERVAL is not a number"},
        {R"({"LOG_LEVEL": "INFO", "REPOSITORIES": [{"REPO_NAME": "x", "FILES_TO_BACKUP": "/a",
             "RESTIC_PASSWORD": "p", "BACKUP_INTERVAL": 52560001, "REPO_BACKEND": "LOCAL"}]})",
         "BACKUP_INTERVAL is too large"},
        {R"({"LOG_LEVEL": "INFO", "REPOSITORIES": {}})", "REPOSITORIES is not a list"},
        {R"({"LOG_LEVEL": "INFO", "REPOSITORIES": [[]]})", "not a JSON object"},
        {R"([1, 2])", "does not hold a JSON object"},
        {R"({"LOG_LEVEL": "INFO", "REPOSITORIES": [)", "is not valid JSON"},
    };
    // Every case rewrites the same installation's config.json and starts a new program, so each
    // one sees only its own configuration.
    for (const auto& c : CASES) {
        write_config(c.config);
        auto run = start();
        EXPECT_EQ(run->wait_exit(), 1) << c.config;
        EXPECT_THAT(run->err(), HasSubstr("ERROR:main:Programmstart fehlgeschlagen\n")) << c.config;
        EXPECT_THAT(run->err(), HasSubstr(c.named)) << c.config << "\n" << run->err();
    }
}

// No config.json is written here. The path is reported relative to the working directory, which is
// why it reads `../config.json`.
TEST_F(DriverTest, MissingConfigurationFileEndsStartUp) {
    auto run = start();
    EXPECT_EQ(run->wait_exit(), 1);
    EXPECT_THAT(run->err(), HasSubstr("../config.json cannot be read"));
}

// As root the program starts with nothing another account may change: the configuration
// (it names what root backs up), the tool (root runs it), the working directory, the
// password and CA files. One message names the path; nothing else happens.
TEST_F(DriverTest, AsRootWhatAnotherAccountMayChangeEndsTheStart) {
    // Without an effective UID of 0 the program makes no such check, so the test cannot observe
    // it.
    if (::geteuid() != 0) GTEST_SKIP() << "the check is made only with full rights";
    constexpr uid_t NOBODY = 65534;
    const struct {
        const char* name;
        std::function<void(ProgramFixture&)> arrange;
        std::string at_fault;
    } CASES[] = {
        {"configuration writable by all",
         [](ProgramFixture& f) { ::chmod((f.dir / "config.json").c_str(), 0666); }, "config.json"},
        {"configuration of another account's",
         [](ProgramFixture& f) { ::chown((f.dir / "config.json").c_str(), NOBODY, NOBODY); },
         "config.json"},
        {"a working directory another account owns",
         [](ProgramFixture& f) { ::chown(f.work.c_str(), NOBODY, NOBODY); }, "work"},
        {"the tool writable by all",
         [](ProgramFixture& f) {
             // The tool file is made in the working directory under the name the program runs, so
             // the mode check has a file to find.
             test::write_file(f.work / "merrowfen_linux_64", "#!/bin/sh\n");
             ::chmod((f.work / "merrowfen_linux_64").c_str(), 0777);
         },
         "work/merrowfen_linux_64"},
        {"a CA file writable by all",
         [](ProgramFixture& f) {
             // The CA file is named through MERROWFEN_CA_FILE when the program starts. Mode 0646
             // lets other accounts write to it.
             test::write_file(f.dir / "ca.pem", "");
             ::chmod((f.dir / "ca.pem").c_str(), 0646);
         },
         "ca.pem"},
    };
    // An installation of its own for each case.
    struct Scratch : ProgramFixture {
        void TestBody() override {}
    };
    for (const auto& c : CASES) {
        Scratch fixture;
        fixture.write_config(R"({"LOG_LEVEL": "DEBUG", "REPOSITORIES": []})");
        c.arrange(fixture);
        auto run = fixture.start({}, {{"MERROWFEN_CA_FILE", (fixture.dir / "ca.pem").string()}});
        EXPECT_EQ(run->wait_exit(), 1) << c.name;
        EXPECT_THAT(run->err(), HasSubstr("Merrowfen läuft als root und startet nicht: " +
                                          (fixture.dir / c.at_fault).string()))
            << c.name << run->err();
        EXPECT_THAT(run->err(), Not(HasSubstr("Merrowfen 4.0\nINFO:app:Füge"))) << c.name;
        // No lock file may exist, so the ownership check must come before the lock is taken.
        EXPECT_FALSE(std::filesystem::exists(fixture.dir / "merrowfen.lock")) << c.name;
    }
    // The same installation, safe: it starts.
    write_config(R"({"LOG_LEVEL": "DEBUG", "REPOSITORIES": []})");
    // The outer fixture has none of the changes above. Reaching the update check proves that
    // start-up passed the ownership checks.
    auto run = start({}, {{"MERROWFEN_CA_FILE", (dir / "ca.pem").string()}});
    ASSERT_TRUE(run->wait_for_err("Update fehlgeschlagen", 60s)) << run->err();
    EXPECT_EQ(stop(*run), 0);
}

// This second record has every field except REPO_NAME, so it is not rejected like an invalid
// record. It ends start-up instead, and because nothing appears on stdout, this happens before
// Gut's job could run.
TEST_F(DriverTest, AcceptedRecordWithoutNameEndsStartUpBeforeAnyJobRuns) {
    install_tool(FAKE_RESTIC_BINARY);
    write_config(R"({"LOG_LEVEL": "INFO", "REPOSITORIES": [)" + record("Gut") +
                 R"(, {"FILES_TO_BACKUP": "/a", "RESTIC_PASSWORD": "p", "BACKUP_INTERVAL": 5,
                      "REPO_BACKEND": "LOCAL"}]})");
    auto run = start();
    EXPECT_EQ(run->wait_exit(), 1);
    EXPECT_THAT(run->err(), HasSubstr("missing key REPO_NAME"));
    EXPECT_THAT(run->out(), Not(HasSubstr("Job:")));
}

TEST_F(DriverTest, ArgumentsChangeNothing) {
    write_config(
        R"({"LOG_LEVEL": "ERROR", "REPOSITORIES": [{"REPO_NAME": "R", "FILES_TO_BACKUP": null}]})");
    std::string outputs[2];
    // The second list holds flags and a file name that the program ignores; both runs must write
    // exactly the same stdout and stderr.
    const std::vector<std::string> ARGS[2] = {{}, {"--help", "-v", "config.json", "--version"}};
    for (int i = 0; i < 2; ++i) {
        auto run = start(ARGS[i]);
        ASSERT_TRUE(run->wait_for_err("ungültige Konfiguration"));
        EXPECT_EQ(stop(*run), 0);
        // The "|" keeps the two streams apart, so text cannot move from one to the other
        // unnoticed.
        outputs[i] = run->out() + "|" + run->err();
    }
    EXPECT_EQ(outputs[0], outputs[1]);
}

// Two records mean two scheduled update checks. The check at start logs one ERROR, later checks
// log DEBUG, and no update-check job is reported as failed.
TEST_F(DriverTest, MissingUpdateHostIsAnErrorAtStartOnlyAndDebugInEveryLaterCheck) {
    install_tool(FAKE_RESTIC_BINARY);
    write_config(R"({"LOG_LEVEL": "INFO", "REPOSITORIES": [)" + record("Eins") + "," +
                 record("Zwei") + "]}");
    auto run = start();
    const std::string skipped = "DEBUG:app:No update check: MERROWFEN_UPDATE_HOST is not set.\n";
    // Waits for two skipped-check lines so that both scheduled checks have run before the counts
    // are taken.
    ASSERT_TRUE(run->wait_for_err(skipped, 60s, 2)) << run->err();
    EXPECT_EQ(stop(*run), 0);
    const std::string err = run->err();
    EXPECT_EQ(count(err, "ERROR:app:Update fehlgeschlagen\n"), 1) << err;
    EXPECT_THAT(err, HasSubstr("MERROWFEN_UPDATE_HOST is not set, or is not a plain host name"));
    EXPECT_THAT(err, Not(HasSubstr("Job Update-Check")));
    EXPECT_LT(err.find("ERROR:app:Update fehlgeschlagen"), err.find(skipped));
}

// At LOG_LEVEL ERROR the program keeps ../backup.log at that level. With VERBOSE the program still
// starts, but writes no such file.
TEST_F(DriverTest, LogLevelAddsTheLogFileAtThatLevel) {
    write_config(
        R"({"LOG_LEVEL": "ERROR", "REPOSITORIES": [{"REPO_NAME": "R", "FILES_TO_BACKUP": null}]})");
    auto run = start();
    ASSERT_TRUE(run->wait_for_err("ungültige Konfiguration"));
    EXPECT_EQ(stop(*run), 0);
    // At ERROR the file takes the rejected record (and the failed update check: no server
    // is set here), and nothing below that level.
    const std::string file = read_file(dir / "backup.log");
    EXPECT_THAT(file, HasSubstr("ERROR:app:Repo R hat ungültige Konfiguration.\n"));
    EXPECT_THAT(file, HasSubstr("ERROR:app:Update fehlgeschlagen\n"));
    EXPECT_THAT(file, Not(HasSubstr("INFO:")));

    // The file is removed so that the second run's absence check is not fooled by what the first
    // run wrote.
    std::filesystem::remove(dir / "backup.log");
    write_config(R"({"LOG_LEVEL": "VERBOSE", "REPOSITORIES": []})");
    auto other = start();
    ASSERT_TRUE(other->wait_for_err(BANNER));
    EXPECT_EQ(stop(*other), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "backup.log"));
}

// Log rotation as logrotate does it with the shipped configuration: the file is moved
// away, the program that holds the installation's lock (its PID is in the lock file) gets
// SIGUSR1 and goes on in a new ../backup.log; the old file takes no record after that.
TEST_F(DriverTest, SigusrOneReopensTheLogFileAndDoesNotStopTheProgram) {
    write_config(R"({"LOG_LEVEL": "INFO", "REPOSITORIES": []})");
    auto run = start();
    ASSERT_TRUE(run->wait_for_err("ERROR:app:Update fehlgeschlagen"));  // no server is set
    const std::string pid = read_file(dir / "merrowfen.lock");
    // The PID in the lock file is the process group ProgramRun reports, so the program leads its
    // own group and the signal below reaches the program itself.
    EXPECT_EQ(pid, std::to_string(run->process_group()) + "\n");

    // The program keeps its open descriptor, so without SIGUSR1 it would go on writing into
    // backup.log.1.
    std::filesystem::rename(dir / "backup.log", dir / "backup.log.1");
    // stoi stops at the trailing newline in the lock file.
    ASSERT_EQ(::kill(std::stoi(pid), SIGUSR1), 0);
    ASSERT_TRUE(run->wait_for_err("INFO:app:Logdatei neu geöffnet."));
    EXPECT_TRUE(run->running());
    EXPECT_EQ(stop(*run), 0);

    EXPECT_THAT(read_file(dir / "backup.log.1"), HasSubstr("ERROR:app:Update fehlgeschlagen\n"));
    EXPECT_THAT(read_file(dir / "backup.log.1"), Not(HasSubstr("Logdatei neu")));
    // The new file starts with the reopen record and then takes the record of the SIGTERM stop,
    // which proves that later records go there.
    EXPECT_THAT(read_file(dir / "backup.log"),
                AllOf(StartsWith("INFO:app:Logdatei neu geöffnet.\n"),
                      HasSubstr("INFO:app:Signal 15 empfangen, Programm wird beendet.")));
}

}  // namespace
}  // namespace merrowfen::test
