// Power lost in the middle of an update check or a status file write, shown by SIGKILL at
// many points of a run (strace injects it at the Nth call of a system call of the kind
// chosen): the update cache and the status file hold the old or the new content, never a
// part; the next start removes the temporaries the kill left and its check verifies as
// usual, the trusted root intact. And the order that makes a replaced file survive a
// power cut, which a kill cannot show: the file synced before its rename, the directory
// after it. The packaged program runs in /opt of a private mount namespace, as in the
// self-update tests.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "helpers/temp_dir.hpp"
#include "integration/run_program.hpp"
#include "integration/test_servers.hpp"
#include "integration/update_repository.hpp"

namespace merrowfen::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The packaged 4.0, built into the directory the self-update tests share.
fs::path packaged_main() {
    return packaged_builds() / "main-4.0";
}

bool long_tests() {
    const char* flag = std::getenv("MERROWFEN_LONG_TESTS");
    return flag && std::string(flag) == "1";
}

bool is_temporary(const std::string& name) {
    return name.find(".tmp-") != std::string::npos;
}

struct PowerLossTest : ::testing::Test {
    TempDir dir;
    fs::path opt = dir / "opt";  // becomes /opt inside the namespace
    fs::path install = opt / "Merrowfen";
    fs::path cache = opt / "Merrowfen" / "update_cache";
    fs::path status = opt / "status" / "merrowfen.prom";
    std::unique_ptr<UpdateRepository> repository;
    std::unique_ptr<HttpsServer> server;
    std::map<std::string, std::string> env;

    PowerLossTest() {
        repository = std::make_unique<UpdateRepository>(dir.path());
        fs::create_directories(install);
        fs::create_directories(status.parent_path());
        fs::copy_file(packaged_main(), install / "main");
        fs::copy_file(dir / "repo/metadata/1.root.json", install / "root.json");
        fs::copy_file(FAKE_RESTIC_BINARY, install / "merrowfen_linux_64");
        write_file(dir / "transcript",
                   R"({"message_type":"summary","files_new":1,"files_changed":0,)"
                   R"("files_unmodified":0,"dirs_new":0,"dirs_changed":0,"dirs_unmodified":0,)"
                   R"("data_blobs":1,"tree_blobs":1,"data_added":10,"total_files_processed":1,)"
                   R"("total_bytes_processed":7,"total_duration":0.1,"snapshot_id":"1a2b3c4d"})"
                   "\n");
        write_file(
            opt / "config.json",
            R"({"LOG_LEVEL": "INFO", "REPOSITORIES": [{"REPO_NAME": "Opt", "REPO_BACKEND": "LOCAL",
                "REPO_URL": "/opt/restic-repo", "RESTIC_PASSWORD": "pw", "RESTIC_PACK_SIZE": "16",
                "FILES_TO_BACKUP": "/opt/data", "EXCLUDE_FILES": "", "BACKUP_INTERVAL": 60}]})");
        fs::permissions(opt / "config.json", fs::perms::owner_read | fs::perms::owner_write);
        server = std::make_unique<HttpsServer>(dir / "repo");
        fs::copy_file(server->ca_file(), dir / "ca.pem");
        env = {{"MERROWFEN_UPDATE_HOST", "127.0.0.1:" + std::to_string(server->port)},
               {"MERROWFEN_CA_FILE", (dir / "ca.pem").string()},
               {"MERROWFEN_STATUS_FILE", "/opt/status/merrowfen.prom"},
               {"FAKE_RESTIC_TRANSCRIPT", (dir / "transcript").string()}};
    }

    // The installed program in its namespace, behind `wrapper` (strace) when given.
    std::unique_ptr<ProgramRun> start(const std::string& wrapper = "") {
        const std::string inside = "mount --bind '" + opt.string() +
                                   "' /opt && cd /opt/Merrowfen && exec " + wrapper + " ./main";
        return std::make_unique<ProgramRun>(
            std::vector<std::string>{"unshare", "--mount", "--propagation", "private", "bash", "-c",
                                     inside},
            dir.path(), env);
    }

    std::string status_text() const { return fs::exists(status) ? read_file(status) : ""; }

    // Until the run has done what a start does (the start-up check, one backup, its status
    // written anew: each holds the time of its run) or has ended.
    void wait_started_up(ProgramRun& run, const std::string& status_before) const {
        for (int t = 0; t < 1200 && run.running() && !started_up(run, status_before); ++t)
            std::this_thread::sleep_for(50ms);
    }
    bool started_up(ProgramRun& run, const std::string& status_before) const {
        return run.err().find("Füge Repo Opt zum Scheduler hinzu.") != std::string::npos &&
               status_text() != status_before;
    }

    // Every file of the cache and the status file's folder: a name that ends like a
    // final one holds a whole file; the rest are a kill's temporaries.
    std::vector<fs::path> check_whole_files(const std::string& when) {
        std::vector<fs::path> temporaries;
        for (const fs::path& top : {cache, status.parent_path()}) {
            if (!fs::exists(top)) continue;
            for (const auto& entry : fs::recursive_directory_iterator(top)) {
                if (!entry.is_regular_file()) continue;
                const std::string name = entry.path().filename().string();
                if (is_temporary(name)) {
                    EXPECT_FALSE(name.ends_with(".json") || name.ends_with(".prom")) << name;
                    temporaries.push_back(entry.path());
                } else if (name.ends_with(".json")) {
                    const auto json =
                        nlohmann::json::parse(read_file(entry.path()), nullptr, false);
                    EXPECT_TRUE(json.is_object() && json.contains("signed") &&
                                json.contains("signatures"))
                        << when << ": " << entry.path();
                } else if (name.ends_with(".prom")) {
                    EXPECT_NO_THROW(
                        run_checked({"/usr/bin/python3", TEST_HELPERS_DIR "/parse_prometheus.py",
                                     entry.path().string()}))
                        << when << ": " << read_file(entry.path());
                }
            }
        }
        return temporaries;
    }

    // One start under strace until it has done what a start does: the calls of each
    // thread (-ff: a file each), the main thread's first.
    std::vector<std::vector<std::string>> traced_start() {
        const fs::path trace = dir / "trace";
        fs::remove_all(trace);
        fs::create_directories(trace);
        const std::string before = status_text();
        {
            auto run = start("strace -ff -qq -o '" + (trace / "call").string() +
                             "' -e trace=openat,write,fsync,rename");
            wait_started_up(*run, before);
            EXPECT_TRUE(started_up(*run, before)) << run->err();
            // To the whole group: strace started the program itself, so it holds back
            // every fatal signal meant for it and would wait for a stop that never comes.
            ::kill(-run->process_group(), SIGTERM);
            EXPECT_TRUE(run->wait_exit(60s).has_value()) << run->err();
        }
        std::map<long, std::vector<std::string>> by_thread;
        for (const auto& file : fs::directory_iterator(trace)) {
            const std::string name = file.path().filename().string();
            std::istringstream text(read_file(file.path()));
            auto& calls = by_thread[std::stol(name.substr(name.find('.') + 1))];
            for (std::string line; std::getline(text, line);)
                if (line.find("resumed>") == std::string::npos) calls.push_back(line);
        }
        std::vector<std::vector<std::string>> out;
        for (auto& [id, calls] : by_thread) out.push_back(std::move(calls));
        return out;  // the lowest id first: bash became the program, the threads came after
    }

    // The newest root the repository signed.
    std::string newest_root() const {
        for (int version = 1;; ++version)
            if (!fs::exists(dir / "repo/metadata" / (std::to_string(version + 1) + ".root.json")))
                return read_file(dir / "repo/metadata" / (std::to_string(version) + ".root.json"));
    }
};

TEST_F(PowerLossTest, AKillAtAnyPointLeavesWholeFilesAndTheNextStartGoesOnNormally) {
    // The points, read from one traced start: every sync, rename and write of the
    // start-up check (the main thread, whose calls strace counts on their own) and every
    // open of a file in the update cache; then the status file's own (a run's thread, at
    // a start whose check has nothing new to write). Cycled through until there are
    // enough, as the repository changes in between.
    struct Point {
        std::string call;
        int nth;
        bool fresh_metadata;  // the server has something new for the check to write
    };
    std::vector<Point> points;
    {
        repository->tool({"refresh"});
        const auto threads = traced_start();
        const std::vector<std::string> main_calls = threads.at(0);
        std::map<std::string, int> seen;
        bool in_check = false;
        for (const auto& line : main_calls) {
            const std::string call = line.substr(0, line.find('('));
            const int nth = ++seen[call];
            const bool cache = line.find("/update_cache") != std::string::npos;
            in_check = in_check || cache;
            if (!in_check) continue;
            if (call == "fsync" || call == "rename" || call == "write" ||
                (call == "openat" && cache))
                points.push_back({call, nth, true});
        }
    }
    const std::vector<Point> status_points = {
        {"rename", 1, false}, {"fsync", 1, false}, {"fsync", 2, false}};
    const std::size_t wanted = long_tests() ? 250 : 50;
    ASSERT_GE(points.size(), 10U);
    for (std::size_t i = 0, check_points = points.size(); points.size() < wanted; ++i) {
        if (i % 4 == 3) {
            points.push_back(status_points[i / 4 % status_points.size()]);
        } else {
            points.push_back(points[i % check_points]);
        }
    }

    int killed = 0;
    int leftovers = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const auto& point = points[i];
        const std::string name = point.call + " #" + std::to_string(point.nth);
        // Something new to write on every check; now and then a new root as well.
        if (point.fresh_metadata) {
            if (i % 10 == 9) repository->tool({"rotate-key", "root"});
            repository->tool({"refresh"});
        }
        {
            const std::string before = status_text();
            auto run = start("strace -f -qq -o /dev/null -e trace=" + point.call + " -e inject=" +
                             point.call + ":signal=KILL:when=" + std::to_string(point.nth));
            wait_started_up(*run, before);
            if (run->running()) {
                // Past its last such call: killed here instead, with its tracer (a tracee
                // outlives a tracer killed alone).
                ::kill(-run->process_group(), SIGKILL);
            } else {
                ++killed;
            }
            run->wait_exit(60s);
        }
        leftovers += static_cast<int>(check_whole_files("after the kill at " + name).size());

        const std::string before = status_text();
        auto run = start();
        wait_started_up(*run, before);
        ASSERT_TRUE(started_up(*run, before)) << name << "\n" << run->err();
        run->send(SIGTERM);
        EXPECT_EQ(run->wait_exit(60s), 0) << name;
        const std::string err = run->err();
        for (const char* failure : {"Update fehlgeschlagen", "nicht geschrieben", "not reachable"})
            EXPECT_THAT(err, Not(HasSubstr(failure))) << name << "\n" << err;
        EXPECT_TRUE(check_whole_files("after the restart at " + name).empty()) << name;
        // The check went to its end on what the server has now, on the newest root.
        EXPECT_EQ(read_file(cache / "metadata/timestamp.json"),
                  read_file(dir / "repo/metadata/timestamp.json"))
            << name;
        EXPECT_EQ(read_file(cache / "metadata/root.json"), newest_root()) << name;
        EXPECT_EQ(read_file(install / "root.json"), read_file(dir / "repo/metadata/1.root.json"));
    }
    std::cout << points.size() << " kill points, " << killed << " killed by their call, "
              << leftovers << " temporaries left by a kill and removed at the next start\n";
    EXPECT_GE(points.size(), wanted);
    // Most at their own call: the calls of a check vary with its metadata (a new root,
    // fewer writes), and a point past the last call of its kind is killed from outside.
    EXPECT_GE(killed, static_cast<int>(points.size() * 3 / 4));
}

// The order a power cut needs, seen in the system calls of one start: each temporary
// synced before it is renamed over its final name, and its directory synced after.
TEST_F(PowerLossTest, EachReplacedFileIsSyncedBeforeItsRenameAndItsDirectoryAfter) {
    const auto threads = traced_start();
    // One file per thread (-ff): the path of each open descriptor, the paths synced since
    // they were opened, and after a rename the directory that must be synced next.
    const std::regex openat(R"re(^openat\(AT_FDCWD, "([^"]+)", [^)]*\) = (\d+))re");
    const std::regex fsync(R"re(^fsync\((\d+)\) += 0)re");
    const std::regex rename(R"re(^rename\("([^"]+)", "([^"]+)"\) = 0)re");
    int renames = 0;
    for (const auto& calls : threads) {
        std::map<int, std::string> open;
        std::map<std::string, bool> synced;
        std::string directory_due;
        std::smatch m;
        for (const auto& line : calls) {
            if (std::regex_search(line, m, openat)) {
                open[std::stoi(m[2])] = m[1];
                synced[m[1]] = false;
            } else if (std::regex_search(line, m, fsync)) {
                const std::string path = open[std::stoi(m[1])];
                synced[path] = true;
                if (path == directory_due) directory_due.clear();
            } else if (std::regex_search(line, m, rename)) {
                const std::string from = m[1];
                if (!is_temporary(fs::path(from).filename().string())) continue;
                ++renames;
                EXPECT_TRUE(synced[from]) << "renamed before it was synced: " << from;
                EXPECT_TRUE(directory_due.empty())
                    << "the directory of the last rename was not synced: " << directory_due;
                directory_due = fs::path(std::string(m[2])).parent_path().string();
            }
        }
        EXPECT_TRUE(directory_due.empty())
            << "the directory of a rename was never synced: " << directory_due;
    }
    // The trusted root, the three roles of the check and the status file at least.
    EXPECT_GE(renames, 5);
}

}  // namespace
}  // namespace merrowfen::test
