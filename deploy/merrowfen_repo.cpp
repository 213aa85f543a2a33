// merrowfen-repo — the development-only tool that keeps Merrowfen's TUF update
// repository: keys, signed metadata and published targets, in a directory that can be
// served as it is (metadata/ and targets/). Reads REPO_DIR and KEYS_DIR from
// deploy/repo_settings.json or --settings FILE, both relative to that file.
//   merrowfen-repo init
//   merrowfen-repo add-target --path NAME [--custom JSON] FILE
//   merrowfen-repo refresh
//   merrowfen-repo rotate-key ROLE
//   merrowfen-repo add-release --version V [--change TEXT]... DIR
// Exit status 0 on success, 1 on any failure.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "tuf/archive.hpp"
#include "tuf/canonical_json.hpp"
#include "tuf/crypto.hpp"
#include "tuf/errors.hpp"
#include "tuf/metadata.hpp"
#include "tuf/releases.hpp"
#include "tuf/storage.hpp"
#include "tuf/version.hpp"

#ifndef MERROWFEN_DEPLOY_DIR
// A build may define MERROWFEN_DEPLOY_DIR. Without it, main's default settings path is
// deploy/repo_settings.json, taken relative to the working directory.
#define MERROWFEN_DEPLOY_DIR "deploy"
#endif

namespace {

namespace fs = std::filesystem;
namespace tuf = merrowfen::tuf;
using merrowfen::base::write_file_atomically;
using nlohmann::json;

// These are the four top-level roles. init generates one key for each, in this order, and
// rotate-key accepts only these names.
constexpr const char* ROLES[] = {"root", "targets", "snapshot", "timestamp"};
// Written into every signed document that init creates. Later commands keep whatever spec_version
// they read back.
constexpr const char* SPEC_VERSION = "1.0.31";

// Days until a role's metadata expires. Any other name, "timestamp" included, gets 1 day; for
// example, "snapshot" gives 7 days, which expires_for turns into 604800 seconds.
long lifetime_days(const std::string& role) {
    if (role == "root") return 365;
    if (role == "targets") return 90;
    if (role == "snapshot") return 7;
    return 1;
}

// Paths taken from the settings file. metadata and targets sit under REPO_DIR, keys under
// KEYS_DIR.
struct Repo {
    fs::path metadata;
    fs::path targets;
    fs::path keys;
};

// Both directories are resolved against the folder holding the settings file. For example,
// /x/deploy/repo_settings.json with REPO_DIR "repo" gives /x/deploy/repo/metadata and
// /x/deploy/repo/targets. An absolute REPO_DIR or KEYS_DIR replaces that base, as
// std::filesystem's operator/ does.
Repo open_settings(const fs::path& settings_file) {
    const auto text = tuf::read_file_if_present(settings_file);
    if (!text) throw tuf::TufError("cannot read the settings " + settings_file.string());
    // With exceptions disabled, invalid JSON yields a discarded value instead of throwing. It then
    // fails is_object and becomes the FormatError below.
    const json settings = json::parse(*text, nullptr, false);
    if (!settings.is_object() || !settings.contains("REPO_DIR") || !settings.contains("KEYS_DIR") ||
        !settings["REPO_DIR"].is_string() || !settings["KEYS_DIR"].is_string())
        throw tuf::FormatError(settings_file.string() + " must name REPO_DIR and KEYS_DIR");
    // Made absolute against the current directory, so every path in Repo is absolute.
    const fs::path base = fs::absolute(settings_file).parent_path();
    const fs::path repo = base / settings["REPO_DIR"].get<std::string>();
    return {repo / "metadata", repo / "targets", base / settings["KEYS_DIR"].get<std::string>()};
}

// Each role's private key lives in KEYS_DIR as ROLE.pem, the same name that init and rotate-key
// save under.
tuf::SigningKey load_key(const Repo& repo, const std::string& role) {
    return tuf::SigningKey::load_pem(repo.keys / (role + ".pem"));
}

// Now plus the role's lifetime in seconds; for "targets", 90 × 86400 = 7776000 seconds from now.
std::string expires_for(const std::string& role) {
    return tuf::format_expires(std::time(nullptr) + lifetime_days(role) * 86400);
}

// Each signature is made over the canonical JSON of the signed part, not over the pretty-printed
// text. The file itself is written with 2-space indentation and a trailing newline. Signatures
// appear in the order of `signers`.
std::string envelope(const json& signed_part, const std::vector<const tuf::SigningKey*>& signers) {
    const std::string message = tuf::canonical_json(signed_part);
    json signatures = json::array();
    for (const auto* key : signers)
        signatures.push_back({{"keyid", key->id()}, {"sig", key->sign_hex(message)}});
    return json{{"signed", signed_part}, {"signatures", signatures}}.dump(2) + "\n";
}

// Returns only the "signed" part: signatures are dropped here and made afresh when the document is
// published. This parse throws on malformed JSON, and main reports that as a failure.
json read_signed(const fs::path& file) {
    const auto bytes = tuf::read_file_if_present(file);
    if (!bytes)
        throw tuf::TufError("cannot read " + file.string() + " (is the repository initialised?)");
    return json::parse(*bytes)["signed"];
}

// The length and sha256 must come from exactly the bytes written to disk. That is why publish_top
// passes the same string it has just written.
json meta_entry(const json& signed_part, const std::string& bytes) {
    return {{"version", signed_part["version"]},
            {"length", bytes.size()},
            {"hashes", {{"sha256", tuf::sha256_hex(bytes)}}}};
}

// Adds one to the version and sets a new expiry from now. get<std::uint64_t> throws if "version"
// is not a number.
void bump(json& signed_part, const std::string& role) {
    signed_part["version"] = signed_part["version"].get<std::uint64_t>() + 1;
    signed_part["expires"] = expires_for(role);
}

// The current top-level metadata, as the repository serves it now.
struct Current {
    // Each field holds only the signed part of the document.
    json root, timestamp, snapshot, targets;
};

// Follows the chain a client follows. timestamp.json names the snapshot version, whose versioned
// file names the targets version. For example, snapshot.json version 4 in the timestamp leads to
// 4.snapshot.json. root.json is read under its plain name as the newest root.
Current read_current(const Repo& repo) {
    Current c;
    c.root = read_signed(repo.metadata / "root.json");
    c.timestamp = read_signed(repo.metadata / "timestamp.json");
    const auto snapshot_version =
        c.timestamp["meta"]["snapshot.json"]["version"].get<std::uint64_t>();
    c.snapshot = read_signed(repo.metadata / (std::to_string(snapshot_version) + ".snapshot.json"));
    const auto targets_version = c.snapshot["meta"]["targets.json"]["version"].get<std::uint64_t>();
    c.targets = read_signed(repo.metadata / (std::to_string(targets_version) + ".targets.json"));
    return c;
}

// The versioned copy N.root.json and root.json get identical bytes.
void write_root(const Repo& repo, const json& root,
                const std::vector<const tuf::SigningKey*>& signers) {
    const std::string bytes = envelope(root, signers);
    write_file_atomically(
        repo.metadata / (std::to_string(root["version"].get<std::uint64_t>()) + ".root.json"),
        bytes);
    // The trusted root a development build starts from, and the newest for reference.
    write_file_atomically(repo.metadata / "root.json", bytes);
}

// Signs and writes targets, then the snapshot naming it, then the timestamp naming that.
void publish_top(const Repo& repo, Current& c) {
    // The order matters: the snapshot entry hashes the targets bytes, and the timestamp entry
    // hashes the snapshot bytes. Versioned files are named by the current version, so callers bump
    // first. Only init publishes version 1 unbumped; with a version left unchanged, N.targets.json
    // and N.snapshot.json would be overwritten.
    const auto targets_key = load_key(repo, "targets");
    const std::string targets_bytes = envelope(c.targets, {&targets_key});
    write_file_atomically(
        repo.metadata /
            (std::to_string(c.targets["version"].get<std::uint64_t>()) + ".targets.json"),
        targets_bytes);
    // This changes c itself, so the caller's snapshot also carries the new entry.
    c.snapshot["meta"]["targets.json"] = meta_entry(c.targets, targets_bytes);
    const auto snapshot_key = load_key(repo, "snapshot");
    const std::string snapshot_bytes = envelope(c.snapshot, {&snapshot_key});
    write_file_atomically(
        repo.metadata /
            (std::to_string(c.snapshot["version"].get<std::uint64_t>()) + ".snapshot.json"),
        snapshot_bytes);
    c.timestamp["meta"]["snapshot.json"] = meta_entry(c.snapshot, snapshot_bytes);
    const auto timestamp_key = load_key(repo, "timestamp");
    // timestamp.json keeps a plain name, because its entry names the snapshot a client then
    // fetches.
    write_file_atomically(repo.metadata / "timestamp.json",
                          envelope(c.timestamp, {&timestamp_key}));
}

// Refuses to run when root.json already exists, so existing keys are never replaced by new ones.
void command_init(const Repo& repo) {
    if (fs::exists(repo.metadata / "root.json"))
        throw tuf::TufError("the repository in " + repo.metadata.parent_path().string() +
                            " exists already");
    fs::create_directories(repo.keys);
    // The permissions are replaced with owner read, write and execute only.
    fs::permissions(repo.keys, fs::perms::owner_all);
    fs::create_directories(repo.metadata);
    fs::create_directories(repo.targets);
    json root = {{"_type", "root"},
                 {"spec_version", SPEC_VERSION},
                 {"version", 1},
                 {"expires", expires_for("root")},
                 {"consistent_snapshot", true},
                 {"keys", json::object()},
                 {"roles", json::object()}};
    // One fresh Ed25519 key per role, each the only key of its role, with threshold 1. Every PEM
    // file is saved before the root is signed.
    for (const char* role : ROLES) {
        const auto key = tuf::SigningKey::generate(tuf::SigningKey::Type::Ed25519);
        key.save_pem(repo.keys / (std::string(role) + ".pem"));
        root["keys"][key.id()] = key.public_key();
        root["roles"][role] = {{"keyids", {key.id()}}, {"threshold", 1}};
    }
    // The loop's key objects are gone by now, so the root key is read back from the PEM file just
    // saved.
    const auto root_key = load_key(repo, "root");
    write_root(repo, root, {&root_key});
    // Built by hand rather than read from disk: nothing is published yet. The meta objects stay
    // empty until publish_top fills them.
    Current c;
    c.root = root;
    c.targets = {{"_type", "targets"},
                 {"spec_version", SPEC_VERSION},
                 {"version", 1},
                 {"expires", expires_for("targets")},
                 {"targets", json::object()}};
    c.snapshot = {{"_type", "snapshot"},
                  {"spec_version", SPEC_VERSION},
                  {"version", 1},
                  {"expires", expires_for("snapshot")},
                  {"meta", json::object()}};
    c.timestamp = {{"_type", "timestamp"},
                   {"spec_version", SPEC_VERSION},
                   {"version", 1},
                   {"expires", expires_for("timestamp")},
                   {"meta", json::object()}};
    publish_top(repo, c);
    std::cout << "initialised " << repo.metadata.parent_path().string() << "\n";
}

void command_add_target(const Repo& repo, const std::string& path, const std::string& custom_text,
                        const fs::path& file) {
    // Rejects an empty path, a leading slash and any "..", even inside a name such as "a..b".
    if (path.empty() || path.front() == '/' || path.find("..") != std::string::npos)
        throw tuf::FormatError("target path " + path + " must be relative and without ..");
    const auto content = tuf::read_file_if_present(file);
    if (!content) throw tuf::TufError("cannot read " + file.string());
    json custom;
    if (!custom_text.empty()) {
        // Exceptions are disabled here, so bad JSON arrives as a discarded value and gets the
        // FormatError below.
        custom = json::parse(custom_text, nullptr, false);
        if (custom.is_discarded() || !custom.is_object())
            throw tuf::FormatError("--custom is not a JSON object");
        tuf::canonical_json(custom);  // refuses floats now rather than at signing
    }
    Current c = read_current(repo);
    const std::string hash = tuf::sha256_hex(*content);
    json entry = {{"length", content->size()}, {"hashes", {{"sha256", hash}}}};
    // custom stays null without --custom, so the entry then has no "custom" key.
    if (!custom.is_null()) entry["custom"] = custom;
    // An entry with the same path is replaced.
    c.targets["targets"][path] = entry;

    // Stored under the hash-prefixed name that consistent snapshots use. For example,
    // "win/app.zip" with hash H becomes targets/win/H.app.zip, and "app.zip" becomes
    // targets/H.app.zip.
    const auto slash = path.rfind('/');
    const fs::path dir =
        slash == std::string::npos ? repo.targets : repo.targets / path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    fs::create_directories(dir);
    // The content is stored before any metadata naming it is signed and written.
    write_file_atomically(dir / (hash + "." + base), *content);

    bump(c.targets, "targets");
    bump(c.snapshot, "snapshot");
    bump(c.timestamp, "timestamp");
    publish_top(repo, c);
    std::cout << "added " << path << " (targets version " << c.targets["version"] << ")\n";
}

// Changes no content. It gives targets, snapshot and timestamp new versions, new expiry dates and
// signatures from the current keys. The root is left as it is.
void command_refresh(const Repo& repo) {
    Current c = read_current(repo);
    bump(c.targets, "targets");
    bump(c.snapshot, "snapshot");
    bump(c.timestamp, "timestamp");
    publish_top(repo, c);
    std::cout << "refreshed (timestamp version " << c.timestamp["version"] << ")\n";
}

void command_rotate_key(const Repo& repo, const std::string& role) {
    // Only the four top-level roles can be rotated.
    if (std::find(std::begin(ROLES), std::end(ROLES), role) == std::end(ROLES))
        throw tuf::FormatError("no role " + role + "; one of root, targets, snapshot, timestamp");
    Current c = read_current(repo);
    // The current root key is needed to sign the new root, so it is loaded before any key file
    // changes. For "root", old_root_key and old_key are the same key.
    const auto old_root_key = load_key(repo, "root");
    const auto old_key = load_key(repo, role);
    const auto new_key = tuf::SigningKey::generate(tuf::SigningKey::Type::Ed25519);

    // The old key is found by its id alone and removed from root's keys. The new key then becomes
    // the role's only key.
    c.root["keys"].erase(old_key.id());
    c.root["keys"][new_key.id()] = new_key.public_key();
    c.root["roles"][role] = {{"keyids", {new_key.id()}}, {"threshold", 1}};
    bump(c.root, "root");
    // A root rotation is signed by the old and the new root key, so clients that trust
    // the old one can follow it.
    if (role == "root") {
        write_root(repo, c.root, {&old_root_key, &new_key});
    } else {
        // Rotating another role leaves the root key as it was, so only the old root key signs.
        write_root(repo, c.root, {&old_root_key});
    }
    const fs::path key_file = repo.keys / (role + ".pem");
    // The new key is written under a temporary name and renamed over the old PEM. This happens
    // only after the new root is on disk.
    new_key.save_pem(repo.keys / (role + ".pem.new"));
    fs::rename(repo.keys / (role + ".pem.new"), key_file);
    // For a non-root role, the other metadata is re-signed. publish_top loads keys from their
    // files, so it picks up the renamed new key. A root rotation leaves targets, snapshot and
    // timestamp untouched.
    if (role != "root") {
        bump(c.targets, "targets");
        bump(c.snapshot, "snapshot");
        bump(c.timestamp, "timestamp");
        publish_top(repo, c);
    }
    std::cout << "new " << role << " key " << new_key.id() << " (root version " << c.root["version"]
              << ")\n";
}

// Packs an installation (main, root.json, ...) as the release archive of `version` and
// publishes it with its changes in the custom metadata.
void command_add_release(const Repo& repo, const std::string& app_name, const std::string& version,
                         const std::vector<std::string>& changes, const fs::path& dir) {
    // Called only for its check of V; the parsed value is unused.
    tuf::parse_version(version);
    if (!fs::is_directory(dir)) throw tuf::TufError(dir.string() + " is not a directory");
    const std::string name = tuf::release_target_name(app_name, version);
    // The process id in the name keeps concurrent runs from sharing one temporary archive.
    const fs::path archive =
        fs::temp_directory_path() / (".merrowfen-repo-" + std::to_string(::getpid()) + "-" + name);
    // The archive is deleted on every way out of this function, including exceptions from packing
    // or publishing. The error_code overload keeps the destructor from throwing.
    struct Remove {
        fs::path file;
        ~Remove() {
            std::error_code ignored;
            fs::remove(file, ignored);
        }
    } remove{archive};
    tuf::pack_release(dir, archive);
    // The changes become the custom object {"changes": [...]}, dumped here and parsed again by
    // command_add_target.
    command_add_target(repo, name, json{{"changes", changes}}.dump(), archive);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"merrowfen-repo: keep Merrowfen's TUF update repository (development only)"};
    // Adjacent string literals join, so the macro's directory is prefixed to the file name.
    std::string settings = MERROWFEN_DEPLOY_DIR "/repo_settings.json";
    app.add_option("--settings", settings, "the settings file naming REPO_DIR and KEYS_DIR");
    CLI::App* init = app.add_subcommand("init", "new keys and the first metadata");
    CLI::App* add_target = app.add_subcommand("add-target", "publish FILE as a target");
    std::string path, custom, file;
    add_target->add_option("--path", path, "the target path")->required();
    add_target->add_option("--custom", custom, "custom metadata, a JSON object");
    add_target->add_option("FILE", file)->required();
    CLI::App* refresh = app.add_subcommand("refresh", "new versions with new expiry dates");
    CLI::App* rotate = app.add_subcommand("rotate-key", "a new key for ROLE");
    std::string role;
    rotate->add_option("ROLE", role)->required();
    CLI::App* add_release =
        app.add_subcommand("add-release", "pack DIR as a release and publish it");
    std::string version, app_name = "Merrowfen", release_dir;
    std::vector<std::string> changes;
    add_release->add_option("--version", version, "the release's version")->required();
    // Each --change takes one value, and take_all keeps every occurrence instead of only the last.
    add_release->add_option("--change", changes, "a change in this release (repeatable)")
        ->expected(1)
        ->take_all();
    add_release->add_option("--app-name", app_name, "the application's name");
    add_release->add_option("DIR", release_dir, "the files of the installation")->required();
    // Exactly one subcommand is required, so exactly one of the parsed() branches below runs.
    app.require_subcommand(1);
    try {
        app.parse(argc, argv);
        // Opened after parsing, so --settings is honoured, and help or a usage error never needs a
        // readable settings file.
        const Repo repo = open_settings(settings);
        if (init->parsed()) command_init(repo);
        if (add_target->parsed()) command_add_target(repo, path, custom, file);
        if (refresh->parsed()) command_refresh(repo);
        if (rotate->parsed()) command_rotate_key(repo, role);
        if (add_release->parsed())
            command_add_release(repo, app_name, version, changes, release_dir);
        return 0;
    } catch (const CLI::CallForHelp& e) {
        // Help output returns the status CLI11 gives for help.
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the usage error. The status is forced to 1 to match the documented exit
        // status.
        app.exit(e);
        return 1;
    } catch (const std::exception& e) {
        // Any other failure, whether from the settings, the JSON, the files or the keys, is
        // printed with the program name and exits with 1.
        std::cerr << "merrowfen-repo: " << e.what() << "\n";
        return 1;
    }
}
