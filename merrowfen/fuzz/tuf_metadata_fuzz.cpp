// tuf_metadata_fuzz.cpp — bytes served as TUF metadata, read as each of the four
// roles; what parses has its signed part put in canonical form and its signatures
// checked: a root against its own keys, and every role against the trusted root
// named by MERROWFEN_FUZZ_TRUSTED_ROOT when set (the seed script sets it to the root
// the seeds were signed with, so signature checks succeed and go on past them).
// Failures thrown by design (base::Error and its kinds) are expected; any other
// exception, a crash or a sanitizer report is a find.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "fuzz/fuzz_check.hpp"
#include "tuf/canonical_json.hpp"
#include "tuf/metadata.hpp"

namespace {

namespace tuf = merrowfen::tuf;
using merrowfen::base::Error;

// At most this many delegated roles and target paths are matched against each other,
// so one input costs the same whatever its size.
constexpr std::size_t MAX_MATCHED = 16;

std::optional<tuf::Root> trusted_root;

template <typename Parse>
auto try_parse(Parse parse) -> std::optional<decltype(parse())> {
    try {
        return parse();
    } catch (const Error&) {
        return std::nullopt;
    }
}

void canonical(const tuf::Metadata& meta) {
    try {
        (void)tuf::canonical_json(meta.signed_part);
    } catch (const Error&) {
    }
}

void verify(const tuf::Metadata& meta, const tuf::Root& by, const std::string& role) {
    const auto keys = by.roles.find(role);
    if (keys == by.roles.end()) return;
    try {
        tuf::verify_role(meta, by.keys, keys->second, role);
    } catch (const Error&) {
    }
}

void check_targets(const tuf::Targets& targets) {
    if (trusted_root) verify(targets.meta, *trusted_root, "targets");
    if (!targets.delegations) return;
    std::size_t roles = 0;
    for (const auto& role : targets.delegations->roles) {
        if (++roles > MAX_MATCHED) break;
        try {
            tuf::verify_role(targets.meta, targets.delegations->keys, role.keys, role.name);
        } catch (const Error&) {
        }
        std::size_t paths = 0;
        for (const auto& [path, file] : targets.targets) {
            if (++paths > MAX_MATCHED) break;
            (void)role.matches(path);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* file = std::getenv("MERROWFEN_FUZZ_TRUSTED_ROOT");
    if (!file) return 0;
    std::ifstream in(file, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    trusted_root = tuf::parse_root(bytes);  // a seed script fault: let it end the run
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(merrowfen::fuzz::as_text(data, size));

    if (const auto root = try_parse([&] { return tuf::parse_root(bytes); })) {
        canonical(root->meta);
        for (const char* role : {"root", "timestamp", "snapshot", "targets"})
            verify(root->meta, *root, role);
        if (trusted_root) verify(root->meta, *trusted_root, "root");
    }
    if (const auto ts = try_parse([&] { return tuf::parse_timestamp(bytes); })) {
        canonical(ts->meta);
        if (trusted_root) verify(ts->meta, *trusted_root, "timestamp");
        try {
            (void)tuf::length_or_hash_mismatch(bytes, ts->snapshot.length, ts->snapshot.hashes,
                                               "snapshot.json");
        } catch (const Error&) {
        }
    }
    if (const auto snap = try_parse([&] { return tuf::parse_snapshot(bytes); })) {
        canonical(snap->meta);
        if (trusted_root) verify(snap->meta, *trusted_root, "snapshot");
    }
    if (const auto targets = try_parse([&] { return tuf::parse_targets(bytes); })) {
        canonical(targets->meta);
        check_targets(*targets);
    }
    return 0;
}
