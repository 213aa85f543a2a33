// installation.hpp — the settings of one installation that the program is given from
// outside: the update host, the mail settings and an extra CA bundle, read from the
// environment once at start. A missing one makes only the step that needs it fail.
// Immutable after start; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace merrowfen::app {

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment.
EnvLookup process_environment();

struct Installation {
    std::optional<std::string> update_host{};         // MERROWFEN_UPDATE_HOST, host or host:port
    std::optional<std::string> smtp_server{};         // MERROWFEN_SMTP_SERVER, host or host:port
    std::optional<std::string> smtp_sender{};         // MERROWFEN_SMTP_SENDER
    std::optional<std::string> smtp_destination{};    // MERROWFEN_SMTP_DESTINATION
    std::optional<std::string> smtp_username{};       // MERROWFEN_SMTP_USERNAME
    std::optional<std::string> smtp_password{};       // MERROWFEN_SMTP_PASSWORD
    std::optional<std::string> smtp_password_file{};  // MERROWFEN_SMTP_PASSWORD_FILE
    std::optional<std::string> ca_file{};             // MERROWFEN_CA_FILE
    bool mail_on_failure = false;                     // MERROWFEN_MAIL_ON_FAILURE=1
    // MERROWFEN_SERVICE_UNIT: the systemd service the program runs as, whose supervision a
    // self-update must hand the new program back to (set by the shipped unit).
    std::optional<std::string> service_unit{};
    // MERROWFEN_STATUS_FILE: where the state of the last runs is written for monitoring.
    std::optional<std::string> status_file{};
    // MERROWFEN_OVERDUE_MINUTES: minutes without a successful run before a repository is
    // reported overdue, for every repository (else three intervals plus an hour).
    std::optional<std::string> overdue_minutes{};
    // MERROWFEN_MAX_PARALLEL_BACKUPS: how many backups run at the same time at most.
    std::optional<std::string> max_parallel_backups{};
};

// Backups at the same time unless MERROWFEN_MAX_PARALLEL_BACKUPS says otherwise: each is a
// restic process of its own (memory, disk and network), two threads and two pipes here.
inline constexpr std::size_t DEFAULT_MAX_PARALLEL_BACKUPS = 8;
inline constexpr std::size_t MAX_PARALLEL_BACKUPS_LIMIT = 256;

// MERROWFEN_MAX_PARALLEL_BACKUPS as a whole number from 1 to MAX_PARALLEL_BACKUPS_LIMIT;
// `problem` is set for a value that is none (the default then holds).
std::size_t max_parallel_backups(const Installation& installation, std::string* problem);

// Every variable the installation's settings come from. They hold the mail password and
// name our servers, so no child process (restic, and the ssh or rclone it starts) sees them.
inline constexpr std::array<const char*, 13> INSTALLATION_VARIABLES = {
    "MERROWFEN_UPDATE_HOST",         "MERROWFEN_SMTP_SERVER",   "MERROWFEN_SMTP_SENDER",
    "MERROWFEN_SMTP_DESTINATION",    "MERROWFEN_SMTP_USERNAME", "MERROWFEN_SMTP_PASSWORD",
    "MERROWFEN_SMTP_PASSWORD_FILE",  "MERROWFEN_CA_FILE",       "MERROWFEN_MAIL_ON_FAILURE",
    "MERROWFEN_SERVICE_UNIT",        "MERROWFEN_STATUS_FILE",   "MERROWFEN_OVERDUE_MINUTES",
    "MERROWFEN_MAX_PARALLEL_BACKUPS"};

// Empty values count as unset.
Installation read_installation(const EnvLookup& env);

}  // namespace merrowfen::app
