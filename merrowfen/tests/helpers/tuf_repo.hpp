// tuf_repo.hpp — a TUF repository built in memory for the client's tests, signed with
// the library's own signing code, and a fetcher that serves it and records every
// request. Tests change the metadata or the served bytes to stage attacks.
#pragma once

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tuf/canonical_json.hpp"
#include "tuf/crypto.hpp"
#include "tuf/errors.hpp"
#include "tuf/fetcher.hpp"
#include "tuf/metadata.hpp"
#include "tuf/storage.hpp"

namespace merrowfen::test {

using nlohmann::json;
using tuf::SigningKey;

inline std::string expires_in(long seconds) {
    return tuf::format_expires(std::time(nullptr) + seconds);
}

// Serves files by URL path below "https://repo.test/metadata/" and ".../targets/".
struct FakeFetcher : tuf::Fetcher {
    std::map<std::string, std::string> files;    // "metadata/1.root.json", "targets/<hash>.name"
    std::vector<std::string> requests;           // the same names, in order
    std::map<std::string, std::size_t> endless;  // name -> serve this many bytes more than asked

    long fetch(const std::string& url, std::uint64_t max_length,
               const std::function<void(std::string_view)>& sink) override {
        const std::string prefix = "https://repo.test/";
        const std::string name = url.substr(prefix.size());
        requests.push_back(name);
        if (const auto e = endless.find(name); e != endless.end()) {
            const std::string chunk(1024, 'x');
            for (std::uint64_t sent = 0; sent < max_length + e->second; sent += chunk.size()) {
                if (sent + chunk.size() > max_length)
                    throw tuf::FetchError(url + " sent too much", 200);
                sink(chunk);
            }
        }
        const auto it = files.find(name);
        if (it == files.end()) return 404;
        if (it->second.size() > max_length)
            throw tuf::FetchError(url + " sent more than allowed", 200);
        sink(it->second);
        return 200;
    }
    void clear_requests() { requests.clear(); }
};

struct TestRepo {
    std::map<std::string, std::vector<SigningKey>> keys;  // role -> its signing keys
    json root, timestamp, snapshot, targets;
    std::map<std::string, json> delegated;  // role name -> signed part
    FakeFetcher server;

    TestRepo() {
        for (const char* role : {"root", "timestamp", "snapshot", "targets"})
            keys[role].push_back(SigningKey::generate(SigningKey::Type::Ed25519));
        root = {{"_type", "root"},
                {"spec_version", "1.0.31"},
                {"version", 1},
                {"expires", expires_in(86400 * 365)},
                {"consistent_snapshot", true},
                {"keys", json::object()},
                {"roles", json::object()}};
        for (const char* role : {"root", "timestamp", "snapshot", "targets"})
            set_role_keys(role, {0});
        targets = {{"_type", "targets"},
                   {"spec_version", "1.0.31"},
                   {"version", 1},
                   {"expires", expires_in(86400 * 90)},
                   {"targets", json::object()}};
        snapshot = {{"_type", "snapshot"},
                    {"spec_version", "1.0.31"},
                    {"version", 1},
                    {"expires", expires_in(86400 * 7)},
                    {"meta", json::object()}};
        timestamp = {{"_type", "timestamp"},
                     {"spec_version", "1.0.31"},
                     {"version", 1},
                     {"expires", expires_in(86400)},
                     {"meta", json::object()}};
    }

    // The role's keyids in root are those of keys[role] at the given indexes.
    void set_role_keys(const std::string& role, const std::vector<std::size_t>& indexes,
                       int threshold = 1) {
        json ids = json::array();
        for (const auto i : indexes) {
            ids.push_back(keys[role][i].id());
            root["keys"][keys[role][i].id()] = keys[role][i].public_key();
        }
        root["roles"][role] = {{"keyids", ids}, {"threshold", threshold}};
    }

    static std::string envelope(const json& signed_part,
                                const std::vector<const SigningKey*>& signers) {
        json sigs = json::array();
        const std::string message = tuf::canonical_json(signed_part);
        for (const auto* k : signers)
            sigs.push_back({{"keyid", k->id()}, {"sig", k->sign_hex(message)}});
        return json{{"signed", signed_part}, {"signatures", sigs}}.dump(1);
    }
    std::string sign(const json& signed_part, const std::string& role) const {
        std::vector<const SigningKey*> signers;
        for (const auto& k : keys.at(role)) signers.push_back(&k);
        return envelope(signed_part, signers);
    }

    std::string put_meta(const std::string& name, const std::string& bytes) {
        server.files["metadata/" + name] = bytes;
        return bytes;
    }
    std::string publish_root() {
        return put_meta(std::to_string(root["version"].get<int>()) + ".root.json",
                        sign(root, "root"));
    }
    std::string publish_delegated(const std::string& role) {
        const std::string bytes = sign(delegated.at(role), role);
        put_meta(std::to_string(delegated[role]["version"].get<int>()) + "." +
                     tuf::quote_name(role) + ".json",
                 bytes);
        snapshot["meta"][role + ".json"] = {{"version", delegated[role]["version"]}};
        return bytes;
    }
    // targets, snapshot, timestamp in that order, each naming the one before it.
    void publish_top(bool with_hashes = true) {
        const std::string t = sign(targets, "targets");
        put_meta(std::to_string(targets["version"].get<int>()) + ".targets.json", t);
        snapshot["meta"]["targets.json"] = {{"version", targets["version"]}};
        if (with_hashes)
            snapshot["meta"]["targets.json"]["hashes"] = {{"sha256", tuf::sha256_hex(t)}};
        const std::string s = sign(snapshot, "snapshot");
        put_meta(std::to_string(snapshot["version"].get<int>()) + ".snapshot.json", s);
        timestamp["meta"]["snapshot.json"] = {{"version", snapshot["version"]}};
        if (with_hashes) {
            timestamp["meta"]["snapshot.json"]["length"] = s.size();
            timestamp["meta"]["snapshot.json"]["hashes"] = {{"sha256", tuf::sha256_hex(s)}};
        }
        put_meta("timestamp.json", sign(timestamp, "timestamp"));
    }
    void publish_all() {
        publish_root();
        for (const auto& [name, _] : delegated) publish_delegated(name);
        publish_top();
    }
    void bump(json& role) { role["version"] = role["version"].get<int>() + 1; }

    // Adds a target to a targets role (top-level or delegated) and serves its bytes.
    void add_target(json& role, const std::string& path, const std::string& content,
                    json custom = nullptr) {
        const std::string hash = tuf::sha256_hex(content);
        role["targets"][path] = {{"length", content.size()}, {"hashes", {{"sha256", hash}}}};
        if (!custom.is_null()) role["targets"][path]["custom"] = custom;
        const auto slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        server.files["targets/" + dir + hash + "." + base] = content;
    }

    // Delegates from `from` (a signed part) to a new role with a key of its own.
    void delegate(json& from, const std::string& name, json rule, bool terminating = false) {
        if (!keys.contains(name))
            keys[name].push_back(SigningKey::generate(SigningKey::Type::Ed25519));
        if (!from.contains("delegations"))
            from["delegations"] = {{"keys", json::object()}, {"roles", json::array()}};
        from["delegations"]["keys"][keys[name][0].id()] = keys[name][0].public_key();
        json entry = {{"name", name},
                      {"keyids", {keys[name][0].id()}},
                      {"threshold", 1},
                      {"terminating", terminating}};
        entry.update(rule);
        from["delegations"]["roles"].push_back(entry);
        if (!delegated.contains(name))
            delegated[name] = {{"_type", "targets"},
                               {"spec_version", "1.0.31"},
                               {"version", 1},
                               {"expires", expires_in(86400 * 90)},
                               {"targets", json::object()}};
    }
};

}  // namespace merrowfen::test
