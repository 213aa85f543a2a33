/*
 * Parses the four kinds of TUF metadata from raw bytes into typed records, and checks them against
 * keys and against promised lengths and hashes. parse_envelope is the shared first step for every
 * role: it bounds nesting, parses the JSON, collects the signatures and checks _type,
 * spec_version, version, expires and the absence of floats; each parse_* function then reads the
 * signed members of its own role. Parsing never verifies signatures; verify_role does that
 * afterwards, with keys and a threshold the caller supplies. Malformed input throws FormatError,
 * and a keyid that signs twice throws BadSignature.
 */
#include "tuf/metadata.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include "base/json_depth.hpp"
#include "tuf/canonical_json.hpp"
#include "tuf/crypto.hpp"
#include "tuf/errors.hpp"
#include "tuf/path_pattern.hpp"

namespace merrowfen::tuf {

using nlohmann::json;

namespace {

// where gives each error its context. The result is a reference into object and is valid only
// while object lives.
const json& member(const json& object, const char* key, const std::string& where) {
    if (!object.is_object()) throw FormatError(where + " is not an object");
    const auto it = object.find(key);
    if (it == object.end()) throw FormatError(where + " lacks \"" + key + "\"");
    return *it;
}

std::uint64_t positive_integer(const json& value, const std::string& what) {
    // Accepts an unsigned value or a signed one above 0: -3 fails this test, while an unsigned 0
    // passes it and is caught by the next one.
    if (!value.is_number_unsigned() &&
        !(value.is_number_integer() && value.get<std::int64_t>() > 0))
        throw FormatError(what + " is not a positive integer");
    const auto n = value.get<std::uint64_t>();
    if (n == 0) throw FormatError(what + " is not a positive integer");
    return n;
}

std::string text(const json& value, const std::string& what) {
    if (!value.is_string()) throw FormatError(what + " is not a string");
    return value.get<std::string>();
}

std::map<std::string, std::string> parse_hashes(const json& value, const std::string& what) {
    // An empty object is refused, so a record always names at least one digest; only the digests
    // are checked here, as strings, and the algorithm names are not.
    if (!value.is_object() || value.empty())
        throw FormatError(what + " hashes are not a non-empty object");
    std::map<std::string, std::string> hashes;
    for (const auto& [algorithm, digest] : value.items())
        hashes[algorithm] = text(digest, what + " hash");
    return hashes;
}

MetaFile parse_meta_file(const json& value, const std::string& what) {
    // Only version is required; length and hashes stay unset when absent, and the later checks
    // then skip them.
    MetaFile file;
    file.version = positive_integer(member(value, "version", what), what + " version");
    if (value.contains("length")) file.length = positive_integer(value["length"], what + " length");
    if (value.contains("hashes")) file.hashes = parse_hashes(value["hashes"], what);
    return file;
}

RoleKeys parse_role_keys(const json& value, const std::string& what) {
    RoleKeys role;
    const json& keyids = member(value, "keyids", what);
    if (!keyids.is_array()) throw FormatError(what + " keyids are not a list");
    std::set<std::string> seen;
    for (const auto& id : keyids) {
        const std::string keyid = text(id, what + " keyid");
        // A repeated keyid is kept only once, so listing one key twice cannot by itself count
        // twice toward the threshold.
        if (seen.insert(keyid).second) role.keyids.push_back(keyid);
    }
    role.threshold = positive_integer(member(value, "threshold", what), what + " threshold");
    return role;
}

std::map<std::string, json> parse_keys(const json& value, const std::string& what) {
    if (!value.is_object()) throw FormatError(what + " keys are not an object");
    std::map<std::string, json> keys;
    for (const auto& [keyid, key] : value.items()) {
        // Each key is checked as it is read, so one unsupported or unreadable key fails the whole
        // document rather than being skipped.
        check_public_key(key);
        keys[keyid] = key;
    }
    return keys;
}

bool is_top_level_role(const std::string& name) {
    return name == "root" || name == "timestamp" || name == "snapshot" || name == "targets";
}

Metadata parse_envelope(const std::string& bytes, const std::string& expected_type) {
    Metadata meta;
    // raw keeps the bytes exactly as received, beside the parsed signed part.
    meta.raw = bytes;
    // Before anything builds a tree: copying and the canonical form recurse per level.
    if (base::json_nests_deeper_than(bytes))
        throw FormatError(expected_type + " metadata nests deeper than " +
                          std::to_string(base::MAX_JSON_DEPTH) + " levels");
    // Parsed without exceptions: invalid JSON yields a discarded value, which becomes a
    // FormatError.
    const json doc = json::parse(bytes, nullptr, false);
    if (doc.is_discarded()) throw FormatError(expected_type + " metadata is not valid JSON");
    // signed_part is copied out of doc, so it remains valid after doc goes out of scope.
    meta.signed_part = member(doc, "signed", expected_type + " metadata");
    const json& signatures = member(doc, "signatures", expected_type + " metadata");
    if (!signatures.is_array()) throw FormatError(expected_type + " signatures are not a list");
    std::set<std::string> seen;
    for (const auto& entry : signatures) {
        const std::string keyid = text(member(entry, "keyid", "signature"), "signature keyid");
        const std::string sig = text(member(entry, "sig", "signature"), "signature sig");
        // A keyid with two entries is refused outright, rather than the second entry being
        // ignored.
        if (!seen.insert(keyid).second)
            throw BadSignature(expected_type + " metadata lists a signature of key " + keyid +
                               " twice");
        meta.signatures.emplace_back(keyid, sig);
    }
    const json& s = meta.signed_part;
    meta.type = text(member(s, "_type", expected_type), "_type");
    if (meta.type != expected_type)
        throw FormatError("expected " + expected_type + " metadata, got " + meta.type);
    const std::string spec = text(member(s, "spec_version", expected_type), "spec_version");
    const auto dot = spec.find('.');
    // The major version must be 1 and a dot is required: "1.0.31" passes, while "1" has no dot and
    // "10.0" gives "10", so both fail.
    if (spec.substr(0, dot) != "1" || dot == std::string::npos)
        throw FormatError("unsupported spec_version " + spec);
    meta.version =
        positive_integer(member(s, "version", expected_type), expected_type + " version");
    meta.expires = parse_expires(text(member(s, "expires", expected_type), "expires"));
    canonical_json(s);  // refuses floats before anything relies on the form
    return meta;
}

}  // namespace

std::time_t parse_expires(const std::string& value) {
    // Exactly YYYY-MM-DDTHH:MM:SSZ: no fraction, no other zone.
    static constexpr std::string_view SHAPE = "dddd-dd-ddTdd:dd:ddZ";
    if (value.size() != SHAPE.size()) throw FormatError("expires is not YYYY-MM-DDTHH:MM:SSZ");
    for (std::size_t i = 0; i < SHAPE.size(); ++i) {
        const bool ok =
            SHAPE[i] == 'd' ? (value[i] >= '0' && value[i] <= '9') : value[i] == SHAPE[i];
        if (!ok) throw FormatError("expires is not YYYY-MM-DDTHH:MM:SSZ");
    }
    using namespace std::chrono;
    const auto number = [&value](std::size_t at, std::size_t length) {
        return std::stoi(value.substr(at, length));
    };
    // The month is checked by hand because chrono gives no defined date for an invalid month.
    const int month_number = number(5, 2);
    if (month_number < 1 || month_number > 12) throw FormatError("expires names no month");
    // A day past the month's end counts on into the next month, as the C library's
    // calendar arithmetic does.
    const sys_days date =
        sys_days(year(number(0, 4)) / month(static_cast<unsigned>(month_number)) / 1) +
        days(number(8, 2) - 1);
    // Times add on in the same way as days: "2030-02-30T00:00:00Z" gives 1 February plus 29 days,
    // which is 2 March 2030.
    const seconds time = hours(number(11, 2)) + minutes(number(14, 2)) + seconds(number(17, 2));
    // Seconds since the Unix epoch in UTC, counted as sys_days counts them.
    return static_cast<std::time_t>((date + time).time_since_epoch().count());
}

// Writes the form that parse_expires reads, so 0 gives "1970-01-01T00:00:00Z"; floor keeps times
// before 1970 on the right day.
std::string format_expires(std::time_t when) {
    using namespace std::chrono;
    const sys_seconds at{seconds(when)};
    const sys_days date = floor<days>(at);
    const year_month_day ymd(date);
    const hh_mm_ss time(at - date);
    char out[32];
    std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return out;
}

// All four top-level roles are required, and any other entry under roles is ignored.
Root parse_root(const std::string& bytes) {
    Root root;
    root.meta = parse_envelope(bytes, "root");
    const json& s = root.meta.signed_part;
    root.keys = parse_keys(member(s, "keys", "root"), "root");
    const json& roles = member(s, "roles", "root");
    for (const char* name : {"root", "timestamp", "snapshot", "targets"})
        root.roles[name] =
            parse_role_keys(member(roles, name, "root roles"), std::string("root role ") + name);
    if (s.contains("consistent_snapshot")) {
        if (!s["consistent_snapshot"].is_boolean())
            throw FormatError("consistent_snapshot is not a boolean");
        root.consistent_snapshot = s["consistent_snapshot"];
    }
    return root;
}

Timestamp parse_timestamp(const std::string& bytes) {
    Timestamp ts{parse_envelope(bytes, "timestamp"), {}};
    const json& meta = member(ts.meta.signed_part, "meta", "timestamp");
    // Exactly one member, so a timestamp cannot describe other files as well.
    if (!meta.is_object() || meta.size() != 1 || !meta.contains("snapshot.json"))
        throw FormatError("timestamp meta must hold exactly snapshot.json");
    ts.snapshot = parse_meta_file(meta["snapshot.json"], "timestamp meta snapshot.json");
    return ts;
}

Snapshot parse_snapshot(const std::string& bytes) {
    Snapshot snap{parse_envelope(bytes, "snapshot"), {}};
    const json& meta = member(snap.meta.signed_part, "meta", "snapshot");
    if (!meta.is_object()) throw FormatError("snapshot meta is not an object");
    for (const auto& [name, file] : meta.items())
        snap.files[name] = parse_meta_file(file, "snapshot meta " + name);
    // Other files may be listed, but targets.json must be present.
    if (!snap.files.contains("targets.json")) throw FormatError("snapshot meta lacks targets.json");
    return snap;
}

Targets parse_targets(const std::string& bytes) {
    Targets t{parse_envelope(bytes, "targets"), {}, std::nullopt};
    const json& s = t.meta.signed_part;
    const json& targets = member(s, "targets", "targets");
    if (!targets.is_object()) throw FormatError("targets is not an object");
    for (const auto& [path, info] : targets.items()) {
        if (path.empty()) throw FormatError("a target has an empty path");
        TargetFile file;
        const json& length = member(info, "length", "target " + path);
        // Unlike a version, a target length may be 0, for an empty file.
        if (!length.is_number_unsigned() &&
            !(length.is_number_integer() && length.get<std::int64_t>() >= 0))
            throw FormatError("target " + path + " length is not a whole number");
        file.length = length.get<std::uint64_t>();
        file.hashes = parse_hashes(member(info, "hashes", "target " + path), "target " + path);
        // custom is kept as given, without any checks.
        if (info.contains("custom")) file.custom = info["custom"];
        t.targets[path] = std::move(file);
    }
    if (s.contains("delegations")) {
        const json& d = s["delegations"];
        Delegations delegations;
        delegations.keys = parse_keys(member(d, "keys", "delegations"), "delegations");
        const json& roles = member(d, "roles", "delegations");
        if (!roles.is_array()) throw FormatError("delegations roles are not a list");
        std::set<std::string> names;
        for (const auto& r : roles) {
            DelegatedRole role;
            role.name = text(member(r, "name", "delegated role"), "delegated role name");
            // Roles are kept as "<name>.json" beside the top-level ones: a delegated
            // "root" would otherwise take the place of the trusted root.
            if (is_top_level_role(role.name) || role.name.empty())
                throw FormatError("a delegated role may not be named \"" + role.name + "\"");
            if (!names.insert(role.name).second)
                throw FormatError("delegated role " + role.name + " is listed twice");
            role.keys = parse_role_keys(r, "delegated role " + role.name);
            const json& terminating = member(r, "terminating", "delegated role " + role.name);
            if (!terminating.is_boolean())
                throw FormatError("delegated role " + role.name + " terminating is not a boolean");
            role.terminating = terminating.get<bool>();
            // Exactly one of the two ways of choosing paths must be present, so matches never has
            // to decide between them.
            const bool has_paths = r.contains("paths");
            const bool has_prefixes = r.contains("path_hash_prefixes");
            if (has_paths == has_prefixes)
                throw FormatError("delegated role " + role.name +
                                  " needs exactly one of paths, path_hash_prefixes");
            auto strings = [&](const json& list) {
                if (!list.is_array())
                    throw FormatError("delegated role " + role.name + " patterns are not a list");
                std::vector<std::string> out;
                // Patterns are taken as strings and are not validated here.
                for (const auto& p : list) out.push_back(text(p, "pattern"));
                return out;
            };
            if (has_paths) role.paths = strings(r["paths"]);
            if (has_prefixes) role.path_hash_prefixes = strings(r["path_hash_prefixes"]);
            delegations.roles.push_back(std::move(role));
        }
        t.delegations = std::move(delegations);
    }
    return t;
}

void verify_role(const Metadata& meta, const std::map<std::string, json>& keys,
                 const RoleKeys& role, const std::string& role_name) {
    // Signatures cover the canonical form of the signed part, not the bytes received, so metadata
    // that was re-encoded but is equal still verifies.
    const std::string message = canonical_json(meta.signed_part);
    // Counted by key material, so one key listed under several keyids counts once.
    std::set<std::string> signers;
    for (const auto& [keyid, sig] : meta.signatures) {
        // A signature by a key outside the role, or by a keyid with no key in keys, is skipped
        // rather than failing the check.
        if (std::find(role.keyids.begin(), role.keyids.end(), keyid) == role.keyids.end()) continue;
        const auto key = keys.find(keyid);
        if (key == keys.end()) continue;
        // A signer is identified by keytype and public key: with a threshold of 2, keyids A and B
        // that hold the same key make one signer and give BadSignature.
        if (verify_signature(key->second, message, sig))
            signers.insert(
                canonical_json({key->second["keytype"], key->second["keyval"]["public"]}));
    }
    if (signers.size() < role.threshold)
        throw BadSignature(role_name + " metadata has " + std::to_string(signers.size()) +
                           " valid signature(s), " + std::to_string(role.threshold) + " needed");
}

std::optional<std::string> length_or_hash_mismatch(const std::string& bytes,
                                                   const std::optional<std::uint64_t>& length,
                                                   const std::map<std::string, std::string>& hashes,
                                                   const std::string& what) {
    // The length is checked first, so a wrong length is reported without any hashing.
    if (length && bytes.size() != *length)
        return what + " has " + std::to_string(bytes.size()) + " bytes, " +
               std::to_string(*length) + " expected";
    // Checked before DigestSet, whose constructor would throw FormatError, so an unknown algorithm
    // becomes a mismatch reason instead.
    for (const auto& [algorithm, _] : hashes)
        if (!is_supported_hash(algorithm)) return what + " names the unsupported hash " + algorithm;
    // hashes outlives digests here, as DigestSet requires; with an empty map, only the length has
    // been checked.
    DigestSet digests(hashes);
    digests.update(bytes);
    if (const auto algorithm = digests.mismatch())
        return what + " does not match its " + *algorithm;
    return std::nullopt;
}

void check_length_and_hashes(const std::string& bytes, const std::optional<std::uint64_t>& length,
                             const std::map<std::string, std::string>& hashes,
                             const std::string& what) {
    if (auto reason = length_or_hash_mismatch(bytes, length, hashes, what))
        throw LengthOrHashMismatch(*reason);
}

bool DelegatedRole::matches(const std::string& target_path) const {
    // For a role from parse_targets, exactly one of paths and path_hash_prefixes is set.
    if (paths) {
        return std::any_of(paths->begin(), paths->end(), [&](const std::string& p) {
            return match_path_pattern(p, target_path);
        });
    }
    // Prefixes are compared with the lowercase hex SHA-256 of the path. rfind at position 0 is a
    // starts-with test, so an empty prefix matches every path.
    const std::string digest = sha256_hex(target_path);
    return std::any_of(path_hash_prefixes->begin(), path_hash_prefixes->end(),
                       [&](const std::string& prefix) { return digest.rfind(prefix, 0) == 0; });
}

}  // namespace merrowfen::tuf
