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
    return {
        .update_host = get("MERROWFEN_UPDATE_HOST"),
        .smtp_server = get("MERROWFEN_SMTP_SERVER"),
        .smtp_sender = get("MERROWFEN_SMTP_SENDER"),
        .smtp_destination = get("MERROWFEN_SMTP_DESTINATION"),
        .smtp_username = get("MERROWFEN_SMTP_USERNAME"),
        .smtp_password = get("MERROWFEN_SMTP_PASSWORD"),
        .smtp_password_file = get("MERROWFEN_SMTP_PASSWORD_FILE"),
        .ca_file = get("MERROWFEN_CA_FILE"),
        .mail_on_failure = get("MERROWFEN_MAIL_ON_FAILURE") == "1",
        .service_unit = get("MERROWFEN_SERVICE_UNIT"),
        .status_file = get("MERROWFEN_STATUS_FILE"),
        .overdue_minutes = get("MERROWFEN_OVERDUE_MINUTES"),
        .max_parallel_backups = get("MERROWFEN_MAX_PARALLEL_BACKUPS"),
    };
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
