// config_fuzz.cpp — the configuration file as the driver takes it: the text parsed,
// then every record of REPOSITORIES put through the validity test, and an accepted
// record through what a backup run builds from it. Failures thrown by design
// (base::Error and its kinds) are expected; any other exception, a crash or a
// sanitizer report is a find.
#include <cstddef>
#include <cstdint>

#include "app/backup.hpp"
#include "app/config.hpp"
#include "base/error.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using merrowfen::app::Json;
using merrowfen::base::Error;

void use_record(const Json& repo) {
    namespace app = merrowfen::app;
    try {
        if (!app::validate_repo_config(repo)) return;
    } catch (const Error&) {
        return;
    }
    try {
        (void)app::tool_environment(repo);
    } catch (const Error&) {
    }
    for (const auto os : {app::Os::Linux, app::Os::Windows}) {
        try {
            (void)app::backup_command(os, repo);
        } catch (const Error&) {
        }
    }
    try {
        (void)app::plain_text(app::require(repo, "REPO_NAME"));
    } catch (const Error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Json doc;
    try {
        doc = merrowfen::app::parse_config_text(merrowfen::fuzz::as_text(data, size), "fuzz input");
    } catch (const Error&) {
        return 0;
    }
    merrowfen::fuzz::require_that(doc.is_object(), "a parsed configuration is an object");
    const auto repositories = doc.find("REPOSITORIES");
    if (repositories == doc.end() || !repositories->is_array()) return 0;
    for (const Json& repo : *repositories) use_record(repo);
    return 0;
}
