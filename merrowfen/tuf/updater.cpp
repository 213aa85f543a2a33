/*
 * Runs the client side of a TUF update. The trusted root from the metadata directory is rotated
 * forward, then timestamp, snapshot and top-level targets are fetched and checked in that order,
 * each step reading what the one before it set in root_, timestamp_ and snapshot_. Verified
 * metadata is stored as the raw bytes received and reused while it still verifies and matches what
 * the newer role lists. Targets roles are cached in memory per delegator/role pair, and
 * get_target_info searches them depth-first through delegations. Target files are hashed while
 * they stream in and committed only when their length and hashes match.
 */
#include "tuf/updater.hpp"

#include <algorithm>
#include <fstream>
#include <vector>

#include "base/files.hpp"
#include "base/text.hpp"
#include "tuf/crypto.hpp"
#include "tuf/errors.hpp"
#include "tuf/storage.hpp"

namespace merrowfen::tuf {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The root must meet the threshold of its own "root" role with its own keys; the first root and
// store_trusted_root rely on this alone.
Root verified_self_signed_root(const std::string& bytes) {
    Root root = parse_root(bytes);
    verify_role(root.meta, root.keys, root.roles.at("root"), "root");
    return root;
}

// Works for any role struct that has a meta member; the message names the version and the expiry
// time.
template <typename Role>
void check_not_expired(const Role& role, std::time_t now, const std::string& name) {
    if (role.meta.is_expired(now))
        throw Expired(name + " metadata version " + std::to_string(role.meta.version) +
                      " expired at " + format_expires(role.meta.expires));
}

// Requires equality, so a version above the expected one is rejected as a Rollback too.
void check_version(std::uint64_t got, std::uint64_t expected, const std::string& name) {
    if (got != expected)
        throw Rollback(name + " metadata has version " + std::to_string(got) + ", " +
                       std::to_string(expected) + " expected");
}

// True only when the threshold, the set of keyids (order ignored) and the JSON of each key are
// equal in both roots. update_root uses this to tell whether locally cached metadata was signed
// under keys that are still trusted.
bool same_keys(const Root& a, const Root& b, const std::string& role) {
    const RoleKeys& x = a.roles.at(role);
    const RoleKeys& y = b.roles.at(role);
    if (x.threshold != y.threshold) return false;
    auto sorted = [](std::vector<std::string> ids) {
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    if (sorted(x.keyids) != sorted(y.keyids)) return false;
    // A keyid a role names without a key counts as a key of its own, never as a failure.
    auto key = [](const Root& r, const std::string& id) {
        const auto it = r.keys.find(id);
        return it == r.keys.end() ? json() : it->second;
    };
    for (const auto& id : x.keyids)
        if (key(a, id) != key(b, id)) return false;
    return true;
}

// A local file is used only while it still verifies under today's trust; anything
// else about it (a rotated key, a damaged file) just means it is not used.
template <typename Parse, typename Check>
auto load_local(const fs::path& file, Parse parse, Check check)
    -> std::optional<decltype(parse(std::string()))> {
    // A missing file, or a TufError from parsing or checking it, gives nullopt; other exceptions
    // propagate.
    const auto bytes = read_file_if_present(file);
    if (!bytes) return std::nullopt;
    try {
        auto role = parse(*bytes);
        check(role);
        return role;
    } catch (const TufError&) {
        return std::nullopt;
    }
}

// length_or_hash_mismatch counts an unsupported hash as a difference, so such a local file is
// never reused.
bool matches_meta(const std::string& bytes, const MetaFile& meta) {
    return !length_or_hash_mismatch(bytes, meta.length, meta.hashes, "local metadata");
}

// For example version 12 and "snapshot.json" give "12.snapshot.json".
std::string consistent_name(std::uint64_t version, const std::string& name) {
    return std::to_string(version) + "." + name;
}

}  // namespace

// The root is verified before anything is written, so a root that does not verify against its own
// keys never replaces root.json.
void store_trusted_root(const fs::path& metadata_dir, const std::string& root_bytes) {
    verified_self_signed_root(root_bytes);
    fs::create_directories(metadata_dir);
    base::write_file_atomically(metadata_dir / "root.json", root_bytes);
}

// Gives a reason when root.json is unreadable or fails to verify, and nullopt when it is usable.
std::optional<std::string> trusted_root_problem(const fs::path& metadata_dir) {
    const fs::path file = metadata_dir / "root.json";
    const auto bytes = read_file_if_present(file);
    if (!bytes) return base::utf8_of(file) + " cannot be read";
    try {
        verified_self_signed_root(*bytes);
    } catch (const TufError& e) {
        return base::utf8_of(file) + ": " + e.what();
    }
    return std::nullopt;
}

// now_ is read once here, so every expiry check made by this Updater compares against the same
// moment.
Updater::Updater(UpdaterConfig config, Fetcher& fetcher)
    : config_(std::move(config)), fetcher_(fetcher), now_(std::time(nullptr)) {
    const auto bytes = read_file_if_present(config_.metadata_dir / "root.json");
    // A missing root.json throws here, and one that fails to verify throws from
    // verified_self_signed_root.
    if (!bytes) throw TufError("no trusted root in " + base::utf8_of(config_.metadata_dir));
    root_ = verified_self_signed_root(*bytes);
}

// The role name is encoded, so a delegated name containing "/" still gives one flat file in
// metadata_dir.
fs::path Updater::local_path(const std::string& role) const {
    return config_.metadata_dir / (file_name_for(role) + ".json");
}

// The order is required: update_snapshot dereferences timestamp_, and load_targets needs
// snapshot_.
void Updater::refresh() {
    update_root();
    update_timestamp();
    update_snapshot();
    load_targets("targets", "root", root_.keys, root_.roles.at("targets"));
}

void Updater::update_root() {
    // A copy of the root held before rotation, compared afterwards to see which keys changed.
    const Root initial = root_;
    // Tries at most max_root_rotations newer versions; a trusted version 3 asks for "4.root.json",
    // then "5.root.json", and so on.
    for (unsigned i = 0; i < config_.max_root_rotations; ++i) {
        const std::uint64_t next = root_.meta.version + 1;
        const auto bytes = fetcher_.fetch_if_present(
            config_.metadata_base_url + std::to_string(next) + ".root.json",
            config_.max_root_length);
        // An absent next version means the newest root has been reached.
        if (!bytes) break;
        Root candidate = parse_root(*bytes);
        // Signed by the keys we trust now, and by its own: both sides of the rotation.
        verify_role(candidate.meta, root_.keys, root_.roles.at("root"), "root");
        verify_role(candidate.meta, candidate.keys, candidate.roles.at("root"), "root");
        check_version(candidate.meta.version, next, "root");
        root_ = std::move(candidate);
        // Each accepted version is persisted at once, so an interrupted rotation resumes from the
        // last one reached.
        base::write_file_atomically(config_.metadata_dir / "root.json", *bytes);
    }
    // Only the final root must be unexpired; intermediate versions are accepted even if they have
    // expired.
    check_not_expired(root_, now_, "root");
    // Fast-forward recovery: versions signed by keys that are gone no longer count.
    std::error_code ignored;
    // Removing both files means neither the old timestamp nor the old snapshot supplies the
    // versions that the rollback checks compare against under the new keys.
    if (!same_keys(initial, root_, "timestamp")) {
        fs::remove(local_path("timestamp"), ignored);
        fs::remove(local_path("snapshot"), ignored);
    }
    if (!same_keys(initial, root_, "snapshot")) fs::remove(local_path("snapshot"), ignored);
}

void Updater::update_timestamp() {
    // A local timestamp counts only if it verifies under the current root; its expiry is not
    // checked at this point.
    const auto trusted =
        load_local(local_path("timestamp"), parse_timestamp, [this](const Timestamp& t) {
            verify_role(t.meta, root_.keys, root_.roles.at("timestamp"), "timestamp");
        });
    const std::string bytes = fetcher_.fetch_bytes(config_.metadata_base_url + "timestamp.json",
                                                   config_.max_timestamp_length);
    Timestamp fresh = parse_timestamp(bytes);
    verify_role(fresh.meta, root_.keys, root_.roles.at("timestamp"), "timestamp");
    if (trusted) {
        // A version lower than the trusted one is a Rollback, even when it is correctly signed.
        if (fresh.meta.version < trusted->meta.version)
            throw Rollback("timestamp version " + std::to_string(fresh.meta.version) +
                           " is older than the trusted " + std::to_string(trusted->meta.version));
        if (fresh.meta.version == trusted->meta.version) {
            // Nothing new: keep what we trust.
            check_not_expired(*trusted, now_, "timestamp");
            timestamp_ = *trusted;
            return;
        }
        // The snapshot version named by the timestamp may not go down either.
        if (fresh.snapshot.version < trusted->snapshot.version)
            throw Rollback("timestamp names snapshot version " +
                           std::to_string(fresh.snapshot.version) + ", older than the trusted " +
                           std::to_string(trusted->snapshot.version));
    }
    // Expiry is checked after the rollback checks, so a rollback is reported as a Rollback and not
    // as an Expired error.
    check_not_expired(fresh, now_, "timestamp");
    // The exact bytes received are stored, so a later load parses and verifies what was signed.
    base::write_file_atomically(local_path("timestamp"), bytes);
    timestamp_ = std::move(fresh);
}

void Updater::update_snapshot() {
    const MetaFile& meta = timestamp_->snapshot;
    const auto trusted =
        load_local(local_path("snapshot"), parse_snapshot, [this](const Snapshot& s) {
            verify_role(s.meta, root_.keys, root_.roles.at("snapshot"), "snapshot");
        });
    // The cached snapshot is reused only when its version, length and hashes match what the
    // timestamp lists and it has not expired; otherwise it is fetched again.
    if (trusted && trusted->meta.version == meta.version && matches_meta(trusted->meta.raw, meta) &&
        !trusted->meta.is_expired(now_)) {
        snapshot_ = *trusted;
        return;
    }
    const std::string name = root_.consistent_snapshot
                                 ? consistent_name(meta.version, "snapshot.json")
                                 : "snapshot.json";
    // The length the timestamp lists caps the download; without one, max_snapshot_length does.
    const std::string bytes = fetcher_.fetch_bytes(
        config_.metadata_base_url + name, meta.length.value_or(config_.max_snapshot_length));
    // Length and hashes are checked before parsing, so bytes the timestamp did not vouch for are
    // never parsed.
    check_length_and_hashes(bytes, meta.length, meta.hashes, "snapshot metadata");
    Snapshot fresh = parse_snapshot(bytes);
    verify_role(fresh.meta, root_.keys, root_.roles.at("snapshot"), "snapshot");
    check_version(fresh.meta.version, meta.version, "snapshot");
    if (trusted) {
        // Every file the trusted snapshot lists must still be listed, at an equal or higher
        // version.
        for (const auto& [file, old] : trusted->files) {
            const auto now = fresh.files.find(file);
            if (now == fresh.files.end()) throw Rollback("snapshot no longer lists " + file);
            if (now->second.version < old.version)
                throw Rollback("snapshot lists " + file + " at version " +
                               std::to_string(now->second.version) + ", older than the trusted " +
                               std::to_string(old.version));
        }
    }
    check_not_expired(fresh, now_, "snapshot");
    base::write_file_atomically(local_path("snapshot"), bytes);
    snapshot_ = std::move(fresh);
}

const Targets& Updater::load_targets(const std::string& role, const std::string& delegator,
                                     const std::map<std::string, json>& keys,
                                     const RoleKeys& role_keys) {
    // Keyed by delegator and role, for example "root/targets" or "targets/projects", so the same
    // role name reached through different delegators is verified against each delegator's keys
    // separately.
    const std::string cache_key = delegator + "/" + role;
    if (const auto it = targets_.find(cache_key); it != targets_.end()) return it->second;
    if (!snapshot_) throw TufError("refresh() must come before a targets lookup");
    const auto listed = snapshot_->files.find(role + ".json");
    if (listed == snapshot_->files.end())
        throw FormatError("snapshot does not list " + role + ".json");
    const MetaFile& meta = listed->second;

    // Verification uses the keys and threshold supplied by the delegating role, not those of the
    // root.
    auto verify = [&](const Targets& t) { verify_role(t.meta, keys, role_keys, role); };
    auto local = load_local(local_path(role), parse_targets, verify);
    if (local && local->meta.version == meta.version && matches_meta(local->meta.raw, meta) &&
        !local->meta.is_expired(now_)) {
        return targets_.emplace(cache_key, std::move(*local)).first->second;
    }
    // The role name is quoted in the URL, so a role "a/b" is fetched as "a%2Fb.json".
    const std::string file = quote_name(role) + ".json";
    const std::string name = root_.consistent_snapshot ? consistent_name(meta.version, file) : file;
    const std::string bytes = fetcher_.fetch_bytes(
        config_.metadata_base_url + name, meta.length.value_or(config_.max_targets_length));
    check_length_and_hashes(bytes, meta.length, meta.hashes, role + " metadata");
    Targets fresh = parse_targets(bytes);
    verify(fresh);
    check_version(fresh.meta.version, meta.version, role);
    // The checks run in this order: length and hashes, signatures, version, then expiry. The file
    // is written and cached only after all of them pass.
    check_not_expired(fresh, now_, role);
    base::write_file_atomically(local_path(role), bytes);
    return targets_.emplace(cache_key, std::move(fresh)).first->second;
}

const Targets& Updater::top_level_targets() const {
    const auto it = targets_.find("root/targets");
    // The entry exists only after refresh() has loaded the top-level targets.
    if (it == targets_.end()) throw TufError("refresh() must come before reading the targets");
    return it->second;
}

std::optional<TargetFile> Updater::get_target_info(const std::string& path) {
    struct Visit {
        std::string role;
        std::string delegator;
        // Points at the key map of the delegating role: root_.keys for the top level, otherwise
        // the delegations of a loaded Targets.
        const std::map<std::string, json>* keys;
        RoleKeys role_keys;
    };
    std::vector<Visit> stack = {{"targets", "root", &root_.keys, root_.roles.at("targets")}};
    std::vector<std::string> visited;
    unsigned visits = 0;
    // max_delegations caps how many roles are loaded in one lookup.
    while (!stack.empty() && visits < config_.max_delegations) {
        Visit visit = std::move(stack.back());
        stack.pop_back();
        if (std::find(visited.begin(), visited.end(), visit.role) != visited.end())
            continue;  // a cycle
        ++visits;
        const Targets& targets =
            load_targets(visit.role, visit.delegator, *visit.keys, visit.role_keys);
        // The first role that lists the path wins, so a role is searched before anything it
        // delegates to.
        if (const auto hit = targets.targets.find(path); hit != targets.targets.end())
            return hit->second;
        visited.push_back(visit.role);
        if (!targets.delegations) continue;
        std::vector<Visit> children;
        for (const auto& child : targets.delegations->roles) {
            // Only delegations whose paths or hash prefixes match the target path are followed.
            if (!child.matches(path)) continue;
            children.push_back({child.name, visit.role, &targets.delegations->keys, child.keys});
            // The terminating child itself is still pushed, but the children listed after it are
            // not.
            if (child.terminating) {
                stack.clear();  // nothing after a terminating delegation is searched
                break;
            }
        }
        // Pushed in reverse so the first-listed child is popped and searched first.
        stack.insert(stack.end(), children.rbegin(), children.rend());
    }
    return std::nullopt;
}

// The whole path becomes one flat file name, so "dir/app.tar.gz" is stored as "dir%2Fapp.tar.gz".
fs::path Updater::target_path(const std::string& path) const {
    return config_.target_dir / file_name_for(path);
}

std::optional<fs::path> Updater::find_cached_target(const TargetFile& info,
                                                    const std::string& path) const {
    const fs::path file = target_path(path);
    std::error_code error;
    // The size is compared before any hashing; with the error_code overloads, a missing file just
    // gives nullopt.
    if (!fs::is_regular_file(file, error) || fs::file_size(file, error) != info.length)
        return std::nullopt;
    for (const auto& [algorithm, _] : info.hashes)
        if (!is_supported_hash(algorithm)) return std::nullopt;
    DigestSet digests(info.hashes);
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buffer(1 << 16);
    // Reads in 64 KiB chunks; the final short read is hashed with its actual gcount.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        digests.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
    if (digests.mismatch()) return std::nullopt;
    return file;
}

fs::path Updater::download_target(const TargetFile& info, const std::string& path,
                                  const Progress& progress) {
    // An unsupported hash is rejected before anything is downloaded or reused.
    for (const auto& [algorithm, _] : info.hashes)
        if (!is_supported_hash(algorithm))
            throw LengthOrHashMismatch("target " + path + " names the unsupported hash " +
                                       algorithm);
    if (auto cached = find_cached_target(info, path)) return *cached;

    std::string url = config_.target_base_url;
    // With consistent snapshots the hash listed first (by algorithm name) prefixes the base name:
    // "dir/app.tar.gz" is fetched as "dir/<hash>.app.tar.gz".
    if (root_.consistent_snapshot) {
        const auto slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        url += dir + info.hashes.begin()->second + "." + base;
    } else {
        url += path;
    }
    fs::create_directories(config_.target_dir);
    // Bytes go to a temporary file that commit() later moves onto the target path.
    base::PendingFile pending(target_path(path));
    DigestSet digests(info.hashes);
    std::uint64_t received = 0;
    const long status = fetcher_.fetch(url, info.length, [&](std::string_view piece) {
        pending.write(piece);
        digests.update(piece);
        received += piece.size();
        if (progress) progress(received, info.length);
    });
    // Any status other than 200 becomes a FetchError that carries the status.
    if (status != 200) throw FetchError(url + ": not found on the server", status);
    // The byte count must match exactly before the hashes are consulted; only then is the pending
    // file committed.
    if (received != info.length)
        throw LengthOrHashMismatch("target " + path + " has " + std::to_string(received) +
                                   " bytes, " + std::to_string(info.length) + " expected");
    if (const auto algorithm = digests.mismatch())
        throw LengthOrHashMismatch("target " + path + " does not match its " + *algorithm);
    pending.commit();
    return target_path(path);
}

}  // namespace merrowfen::tuf
