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

// Every setting of the installation, once: its field, its variable, and whether it is a
// text or a flag ("1" turns it on). The struct, the reading and the list of variables
// kept from every child all come from this one list, so a setting cannot reach restic's
// environment by being missing from one of them.
//   update_host         host or host:port of the update server
//   smtp_server         host or host:port of the mail server
//   service_unit        the systemd service the program runs as, whose supervision a
//                       self-update must hand the new program back to (set by the unit)
//   status_file         where the state of the last runs is written for monitoring
//   overdue_minutes     minutes without a successful run before a repository is reported
//                       overdue, for every repository (else three intervals plus an hour)
//   max_parallel_backups  how many backups run at the same time at most
//   tray_status         the tray icon's colour and title show how the backups stand
//   skip_on_battery     backups wait for mains power (a record's SKIP_ON_BATTERY wins)
//   power_supply_dir    Linux: where the power supplies are read (tests)
//   resume_delay_seconds  how long runs due after a wake wait for the network
//   update_interval_minutes  minutes between two update checks (else 45)
//   update_start_seconds  how long a hand-over waits for the new program to come up
#define MERROWFEN_INSTALLATION_SETTINGS(TEXT, FLAG)                    \
    TEXT(update_host, "MERROWFEN_UPDATE_HOST")                         \
    TEXT(smtp_server, "MERROWFEN_SMTP_SERVER")                         \
    TEXT(smtp_sender, "MERROWFEN_SMTP_SENDER")                         \
    TEXT(smtp_destination, "MERROWFEN_SMTP_DESTINATION")               \
    TEXT(smtp_username, "MERROWFEN_SMTP_USERNAME")                     \
    TEXT(smtp_password, "MERROWFEN_SMTP_PASSWORD")                     \
    TEXT(smtp_password_file, "MERROWFEN_SMTP_PASSWORD_FILE")           \
    TEXT(ca_file, "MERROWFEN_CA_FILE")                                 \
    FLAG(mail_on_failure, "MERROWFEN_MAIL_ON_FAILURE")                 \
    TEXT(service_unit, "MERROWFEN_SERVICE_UNIT")                       \
    TEXT(status_file, "MERROWFEN_STATUS_FILE")                         \
    TEXT(overdue_minutes, "MERROWFEN_OVERDUE_MINUTES")                 \
    TEXT(max_parallel_backups, "MERROWFEN_MAX_PARALLEL_BACKUPS")       \
    FLAG(tray_status, "MERROWFEN_TRAY_STATUS")                         \
    FLAG(skip_on_battery, "MERROWFEN_SKIP_ON_BATTERY")                 \
    TEXT(power_supply_dir, "MERROWFEN_POWER_SUPPLY_DIR")               \
    TEXT(resume_delay_seconds, "MERROWFEN_RESUME_DELAY_SECONDS")       \
    TEXT(update_interval_minutes, "MERROWFEN_UPDATE_INTERVAL_MINUTES") \
    TEXT(update_start_seconds, "MERROWFEN_UPDATE_START_SECONDS")

struct Installation {
// NOLINTNEXTLINE(bugprone-macro-parentheses): the argument is a name
#define MERROWFEN_TEXT_FIELD(field, variable) std::optional<std::string> field{};
#define MERROWFEN_FLAG_FIELD(field, variable) bool field = false;
    MERROWFEN_INSTALLATION_SETTINGS(MERROWFEN_TEXT_FIELD, MERROWFEN_FLAG_FIELD)
#undef MERROWFEN_TEXT_FIELD
#undef MERROWFEN_FLAG_FIELD
};

// Every variable the installation's settings come from. They hold the mail password and
// name our servers, so no child process (restic, and the ssh or rclone it starts) sees them.
inline constexpr auto INSTALLATION_VARIABLES = std::to_array<const char*>({
#define MERROWFEN_VARIABLE(field, variable) variable,
    MERROWFEN_INSTALLATION_SETTINGS(MERROWFEN_VARIABLE, MERROWFEN_VARIABLE)
#undef MERROWFEN_VARIABLE
});

// Backups at the same time unless MERROWFEN_MAX_PARALLEL_BACKUPS says otherwise: each is a
// restic process of its own (memory, disk and network), two threads and two pipes here.
inline constexpr std::size_t DEFAULT_MAX_PARALLEL_BACKUPS = 8;
inline constexpr std::size_t MAX_PARALLEL_BACKUPS_LIMIT = 256;

// A whole-number setting from `min` to `max`, `fallback` when absent. A value that is none
// gives `fallback` and sets `problem`: "NAME ist keine ganze Zahl von MIN bis MAX; es gelten
// FALLBACK" followed by `unit` (e.g. " s") and a full stop.
long long whole_number_setting(const std::optional<std::string>& text, std::string_view name,
                               long long min, long long max, long long fallback,
                               std::string_view unit, std::string* problem);

// MERROWFEN_MAX_PARALLEL_BACKUPS as a whole number from 1 to MAX_PARALLEL_BACKUPS_LIMIT;
// `problem` is set for a value that is none (the default then holds).
std::size_t max_parallel_backups(const Installation& installation, std::string* problem);

// Empty values count as unset.
Installation read_installation(const EnvLookup& env);

}  // namespace merrowfen::app
