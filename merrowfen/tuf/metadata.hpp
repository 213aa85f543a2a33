// metadata.hpp — the four top-level TUF roles and delegated targets roles, parsed from
// the exact bytes received and checked for form; signatures are checked against the
// keys and threshold of the delegating role. Plain values; any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace merrowfen::tuf {

struct RoleKeys {
    std::vector<std::string> keyids;  // duplicates removed
    std::uint64_t threshold = 1;
};

struct MetaFile {
    std::uint64_t version = 0;
    std::optional<std::uint64_t> length;
    std::map<std::string, std::string> hashes;
};

struct TargetFile {
    std::uint64_t length = 0;
    std::map<std::string, std::string> hashes;
    nlohmann::json custom;  // null when absent
};

struct DelegatedRole {
    std::string name;
    RoleKeys keys;
    bool terminating = false;
    std::optional<std::vector<std::string>> paths;
    std::optional<std::vector<std::string>> path_hash_prefixes;
    bool matches(const std::string& target_path) const;
};

struct Delegations {
    std::map<std::string, nlohmann::json> keys;
    std::vector<DelegatedRole> roles;
};

// One metadata file: the envelope with its signed part, and the fields all roles share.
struct Metadata {
    std::string raw;  // exactly the bytes received
    nlohmann::json signed_part;
    std::vector<std::pair<std::string, std::string>> signatures;  // keyid, sig
    std::string type;
    std::uint64_t version = 0;
    std::time_t expires = 0;
    bool is_expired(std::time_t now) const { return expires <= now; }
};

struct Root {
    Metadata meta;
    std::map<std::string, nlohmann::json> keys;
    std::map<std::string, RoleKeys> roles;
    bool consistent_snapshot = false;
};

struct Timestamp {
    Metadata meta;
    MetaFile snapshot;
};

struct Snapshot {
    Metadata meta;
    std::map<std::string, MetaFile> files;  // "targets.json", "<role>.json"
};

struct Targets {
    Metadata meta;
    std::map<std::string, TargetFile> targets;
    std::optional<Delegations> delegations;
};

// Throw FormatError for anything that is not well-formed metadata of that role
// (delegated roles have the type "targets").
Root parse_root(const std::string& bytes);
Timestamp parse_timestamp(const std::string& bytes);
Snapshot parse_snapshot(const std::string& bytes);
Targets parse_targets(const std::string& bytes);

// Throws BadSignature unless at least `role.threshold` distinct keys of `role` signed
// the canonical form of `meta.signed_part`. Unknown or bad signatures do not count.
void verify_role(const Metadata& meta, const std::map<std::string, nlohmann::json>& keys,
                 const RoleKeys& role, const std::string& role_name);

// Why `bytes` differ from the length or a hash given (an unsupported hash counts as a
// difference), or nothing when they match.
std::optional<std::string> length_or_hash_mismatch(const std::string& bytes,
                                                   const std::optional<std::uint64_t>& length,
                                                   const std::map<std::string, std::string>& hashes,
                                                   const std::string& what);
// Throws LengthOrHashMismatch with that reason.
void check_length_and_hashes(const std::string& bytes, const std::optional<std::uint64_t>& length,
                             const std::map<std::string, std::string>& hashes,
                             const std::string& what);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, and back.
std::time_t parse_expires(const std::string& text);
std::string format_expires(std::time_t when);

}  // namespace merrowfen::tuf
