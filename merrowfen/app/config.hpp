// config.hpp — the configuration file "../config.json" and the validity test of a
// repository record. The document is read once at start and only read afterwards,
// so it may be shared by every thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace merrowfen::app {

// Keeps the order of keys as they came, which the echo of restic's messages shows.
using Json = nlohmann::ordered_json;

inline const std::filesystem::path CONFIG_FILE = "../config.json";

// Reads and parses the configuration document. Throws FileError when the file cannot
// be read, ConfigError when it is not valid JSON or not an object. Logs at INFO a
// warning when the file is readable by group or others: it holds passwords.
Json load_config(const std::filesystem::path& file = CONFIG_FILE);
// The parsing part of load_config: `source_name` names the text in messages. Text
// nested deeper than base::MAX_JSON_DEPTH is refused before it is parsed.
Json parse_config_text(std::string_view text, const std::string& source_name);

// True when the repository is to be scheduled. Tests FILES_TO_BACKUP, RESTIC_PASSWORD,
// BACKUP_INTERVAL, REPO_BACKEND and the backend's keys in that order; only null counts
// as missing. Then an optional RUN_TIMEOUT must be a number of minutes above 0, an optional
// FORGET_POLICY one restic can apply, and the optional BEFORE_BACKUP, AFTER_BACKUP,
// ON_FAILURE, HOOK_TIMEOUT, PING_URL, CHECK_INTERVAL, CHECK_READ_DATA_SUBSET and
// SKIP_ON_BATTERY ones the program can use (what is wrong is logged at ERROR, naming the
// key). Throws MissingKey for a key it reaches that is
// absent, ConfigError for a record that is not an object.
bool validate_repo_config(const Json& repo);
// The minutes between two backups of a record that passed the test above, as the driver
// hands them to the scheduler, which refuses what is not above 0. Throws MissingKey
// when absent, ConfigError when not a number.
double backup_interval_minutes(const Json& repo);
// Why a record that passed the test above cannot be scheduled: a BACKUP_INTERVAL of 0 or
// fewer minutes (such a record is left out, the others run). Nothing for an interval that
// is not a number: backup_interval_minutes() ends the start for that.
std::optional<std::string> backup_interval_problem(const Json& repo);

// The time each restic command of a run may take, from the record's optional RUN_TIMEOUT
// (minutes, may have a fraction): nothing when absent or null. Throws ConfigError for a
// value that is not a number above 0 (validate_repo_config() refuses such a record).
std::optional<std::chrono::milliseconds> run_time_limit(const Json& repo);

// The member `key` of `object`. Throws MissingKey when absent, ConfigError when
// `object` is not an object. `what` names the object in that message.
const Json& require(const Json& object, std::string_view key, std::string_view what = "record");
// Like require(), and the value must be a text; else ConfigError naming the key.
const std::string& require_text(const Json& object, std::string_view key);

// A value as plain text for messages and mails: a text as it is, anything else as JSON.
std::string plain_text(const Json& value);

}  // namespace merrowfen::app
