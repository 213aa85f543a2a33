/*
 * Reads the installation's settings through an environment lookup and parses its whole-number
 * settings with a fallback. read_installation expands MERROWFEN_INSTALLATION_SETTINGS once, so
 * every listed variable lands in its field. whole_number_setting, and max_parallel_backups on top
 * of it, turn those texts into numbers and report a bad value through an optional problem text
 * instead of failing.
 */
#include "app/installation.hpp"

#include <charconv>

#include "base/environment.hpp"

namespace merrowfen::app {

EnvLookup process_environment() {
    return [](std::string_view name) { return base::environment_variable(name); };
}

Installation read_installation(const EnvLookup& env) {
    auto get = [&env](std::string_view name) -> std::optional<std::string> {
        auto value = env(name);
        // An empty value counts as unset: a text field stays nullopt and a flag stays off.
        if (value && value->empty()) return std::nullopt;
        return value;
    };
    Installation installation;
#define MERROWFEN_READ_TEXT(field, variable) installation.field = get(variable);
// Only exactly "1" turns a flag on; "true" or "yes" leave it false.
#define MERROWFEN_READ_FLAG(field, variable) installation.field = get(variable) == "1";
    MERROWFEN_INSTALLATION_SETTINGS(MERROWFEN_READ_TEXT, MERROWFEN_READ_FLAG)
#undef MERROWFEN_READ_TEXT
#undef MERROWFEN_READ_FLAG
    return installation;
}

long long whole_number_setting(const std::optional<std::string>& text, std::string_view name,
                               long long min, long long max, long long fallback,
                               std::string_view unit, std::string* problem) {
    if (!text) return fallback;
    long long value = 0;
    const char* end = text->data() + text->size();
    // from_chars takes no leading space or '+', and at == end turns away trailing text, so "12 "
    // or "1e3" fall back. A value too large for long long reports an error and falls back as well.
    // Example: "300" with max 256 gives the fallback 8 and sets the problem.
    const auto [at, error] = std::from_chars(text->data(), end, value);
    if (error == std::errc() && at == end && value >= min && value <= max) return value;
    // With a null problem pointer a bad value falls back silently.
    if (problem)
        *problem = std::string(name) + " ist keine ganze Zahl von " + std::to_string(min) +
                   " bis " + std::to_string(max) + "; es gelten " + std::to_string(fallback) +
                   std::string(unit) + ".";
    return fallback;
}

std::size_t max_parallel_backups(const Installation& installation, std::string* problem) {
    return static_cast<std::size_t>(whole_number_setting(
        installation.max_parallel_backups, "MERROWFEN_MAX_PARALLEL_BACKUPS", 1,
        MAX_PARALLEL_BACKUPS_LIMIT, DEFAULT_MAX_PARALLEL_BACKUPS, "", problem));
}

}  // namespace merrowfen::app
