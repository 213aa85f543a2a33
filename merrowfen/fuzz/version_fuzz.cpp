// version_fuzz.cpp — release versions from the text of target names. The input is up
// to three lines, each a candidate version. Beyond not crashing: both parsers agree,
// a version written back in its plain form parses to an equal version, the order is
// a total order on what was read, and the update's choice among release names is
// the greatest version above the installed one.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "tuf/errors.hpp"
#include "tuf/releases.hpp"
#include "tuf/version.hpp"

namespace {

namespace tuf = merrowfen::tuf;
using merrowfen::fuzz::require_that;

std::string written(const tuf::Version& v) {
    std::string text;
    for (const auto n : v.numbers) {
        if (!text.empty()) text += '.';
        text += std::to_string(n);
    }
    if (v.pre_tag) text += *v.pre_tag + std::to_string(v.pre_number);
    return text;
}

std::optional<tuf::Version> read_version(const std::string& text) {
    const auto tried = tuf::try_parse_version(text);
    std::optional<tuf::Version> parsed;
    try {
        parsed = tuf::parse_version(text);
    } catch (const tuf::FormatError&) {
    }
    require_that(tried.has_value() == parsed.has_value(), "both parsers accept the same texts");
    if (!tried) return std::nullopt;
    require_that(*tried == *parsed, "both parsers read the same version");
    require_that((*tried <=> *tried) == 0, "a version equals itself");
    const auto again = tuf::try_parse_version(written(*tried));
    require_that(again && *again == *tried, "a version written back reads the same");
    return tried;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = merrowfen::fuzz::as_text(data, size);
    std::vector<std::string> texts;
    std::size_t start = 0;
    while (texts.size() < 3) {
        const auto end = text.find('\n', start);
        texts.emplace_back(text.substr(start, end == text.npos ? text.npos : end - start));
        if (end == text.npos) break;
        start = end + 1;
    }

    std::vector<tuf::Version> versions;
    for (const auto& t : texts)
        if (auto v = read_version(t)) versions.push_back(*v);

    for (const auto& a : versions) {
        for (const auto& b : versions) {
            require_that((a <=> b) == (0 <=> (b <=> a)), "the order is antisymmetric");
            require_that((a == b) == ((a <=> b) == 0), "== agrees with <=>");
            for (const auto& c : versions)
                if (a <= b && b <= c) require_that(a <= c, "the order is transitive");
        }
    }

    // The first line is the installed version; every line is also a release's name.
    if (versions.empty() || !tuf::try_parse_version(texts.front())) return 0;
    const auto installed = *tuf::try_parse_version(texts.front());
    std::map<std::string, tuf::TargetFile> targets;
    std::optional<tuf::Version> expected;
    for (const auto& t : texts) {
        targets[tuf::release_target_name("Merrowfen", t)] = {};
        const auto v = tuf::try_parse_version(t);
        if (v && !v->is_pre_release() && *v > installed && (!expected || *v > *expected))
            expected = v;
    }
    const auto chosen = tuf::newest_release(targets, "Merrowfen", texts.front(), std::nullopt);
    require_that(chosen.has_value() == expected.has_value(), "a newer release is found if any");
    if (chosen) {
        const auto v = tuf::try_parse_version(chosen->version);
        require_that(v && *v == *expected, "the newest release above the installed is chosen");
    }
    return 0;
}
