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
        if (value && value->empty()) return std::nullopt;
        return value;
    };
    Installation installation;
#define MERROWFEN_READ_TEXT(field, variable) installation.field = get(variable);
#define MERROWFEN_READ_FLAG(field, variable) installation.field = get(variable) == "1";
    MERROWFEN_INSTALLATION_SETTINGS(MERROWFEN_READ_TEXT, MERROWFEN_READ_FLAG)
#undef MERROWFEN_READ_TEXT
#undef MERROWFEN_READ_FLAG
    return installation;
}

std::size_t max_parallel_backups(const Installation& installation, std::string* problem) {
    const auto& text = installation.max_parallel_backups;
    if (!text) return DEFAULT_MAX_PARALLEL_BACKUPS;
    std::size_t value = 0;
    const char* end = text->data() + text->size();
    const auto [at, error] = std::from_chars(text->data(), end, value);
    if (error == std::errc() && at == end && value >= 1 && value <= MAX_PARALLEL_BACKUPS_LIMIT)
        return value;
    if (problem)
        *problem = "MERROWFEN_MAX_PARALLEL_BACKUPS ist keine ganze Zahl von 1 bis " +
                   std::to_string(MAX_PARALLEL_BACKUPS_LIMIT) + "; es gelten " +
                   std::to_string(DEFAULT_MAX_PARALLEL_BACKUPS) + ".";
    return DEFAULT_MAX_PARALLEL_BACKUPS;
}

}  // namespace merrowfen::app
