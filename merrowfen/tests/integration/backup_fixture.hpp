// backup_fixture.hpp — an installation whose tool is fake_restic: a record of every call
// (argv and chosen variables), a transcript the backup call writes, and repository records.
#pragma once

#include <nlohmann/json.hpp>

#include <thread>

#include "integration/program_fixture.hpp"

namespace merrowfen::test {

using Json = nlohmann::ordered_json;

inline const char* const SUMMARY =
    R"({"message_type":"summary","files_new":5,"files_changed":2,"files_unmodified":0,"dirs_new":1,"dirs_changed":3,"dirs_unmodified":0,"data_blobs":1,"tree_blobs":1,"data_added":10,"total_files_processed":7,"total_bytes_processed":70,"total_duration":12.9,"snapshot_id":"1a2b3c4d"})";

struct FakeResticFixture : ProgramFixture {
    std::filesystem::path record_file = dir / "calls.jsonl";
    std::filesystem::path transcript = dir / "transcript";
    std::map<std::string, std::string> env = {
        {"FAKE_RESTIC_RECORD", record_file.string()},
        {"FAKE_RESTIC_TRANSCRIPT", transcript.string()},
        {"FAKE_RESTIC_ECHO_ENV",
         "RESTIC_PASSWORD,RESTIC_PACK_SIZE,AWS_ACCESS_KEY_ID,AWS_SECRET_ACCESS_KEY,RESTIC_REST_"
         "USERNAME,"
         "RESTIC_REST_PASSWORD"},
    };

    FakeResticFixture() { install_tool(FAKE_RESTIC_BINARY); }

    static Json repo(const std::string& name, Json overrides = Json::object()) {
        Json r = {{"REPO_NAME", name},          {"REPO_BACKEND", "LOCAL"},
                  {"REPO_URL", "/srv/" + name}, {"RESTIC_PASSWORD", "pw-" + name},
                  {"RESTIC_PACK_SIZE", "16"},   {"FILES_TO_BACKUP", "/data"},
                  {"EXCLUDE_FILES", ""},        {"BACKUP_INTERVAL", 600}};
        for (auto& [k, v] : overrides.items()) r[k] = v;
        return r;
    }
    void configure(const std::vector<Json>& repos) {
        write_config(Json{{"LOG_LEVEL", "DEBUG"}, {"REPOSITORIES", repos}}.dump());
    }
    // Waits until the tool recorded `n` calls: it has started the n-th and is inside it.
    bool wait_for_calls(std::size_t n, std::chrono::seconds timeout = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (lines(read_file(record_file)).size() < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    std::vector<Json> calls() {
        std::vector<Json> out;
        for (const auto& line : lines(read_file(record_file))) out.push_back(Json::parse(line));
        return out;
    }
    // Output lines after the MODULE_DIR line.
    static std::vector<std::string> echoed(const ProgramRun& run) {
        auto all = lines(run.out());
        if (!all.empty()) all.erase(all.begin());
        return all;
    }
};

}  // namespace merrowfen::test
