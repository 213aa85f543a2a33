/*
 * Reads the configuration file into an order-keeping JSON document and decides which repository
 * records can be scheduled. The file is refused when it nests too deeply, is not valid JSON (only
 * the byte offset of the error is reported) or is not an object. validate_repo_config tests the
 * required keys for null, the backend name and its credentials, and NUL bytes in text keys. It
 * then runs the optional-key helpers of the power, retention, hooks, pinger and check headers,
 * logging each problem at ERROR. require and require_text are the lookups everything else uses;
 * the interval and timeout helpers turn numeric keys into minutes or a clamped duration.
 */
#include "app/config.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "app/check.hpp"
#include "app/hooks.hpp"
#include "app/pinger.hpp"
#include "app/power.hpp"
#include "app/retention.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json_depth.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace merrowfen::app {

namespace fs = std::filesystem;
using base::ConfigError;

namespace {

// Reports only where the text stops being JSON. The library's own message quotes the
// text near the error, and that may be part of a password.
struct ErrorPosition : nlohmann::json_sax<Json> {
    // Byte offset handed to parse_error; stays 0 unless the parse fails.
    std::size_t position = 0;
    // Every event is accepted, so the SAX pass runs on until the first error and only parse_error
    // stops it.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    // Returning false ends parsing at the first error, so `position` keeps that error's offset and
    // no later one.
    bool parse_error(std::size_t at, const std::string&,
                     const nlohmann::detail::exception&) override {
        position = at;
        return false;
    }
};

void warn_if_readable_by_others(const fs::path& file) {
    if (base::readable_by_others(file)) {
        base::log::APP.info("Warnung: " + base::utf8_of(file) +
                            " ist für andere Benutzer lesbar, enthält aber Passwörter "
                            "(chmod 600 empfohlen).");
    }
}

// Only a present null counts as missing here; an absent key makes require throw MissingKey, so
// validation ends with an exception rather than false.
bool is_null(const Json& repo, std::string_view key) {
    return require(repo, key).is_null();
}

bool holds_nul(const Json& value) {
    if (value.is_string())
        return value.get_ref<const std::string&>().find('\0') != std::string::npos;
    if (value.is_object()) {
        for (const auto& [key, item] : value.items())
            if (key.find('\0') != std::string::npos || holds_nul(item)) return true;
    }
    if (value.is_array()) {
        for (const auto& item : value)
            if (holds_nul(item)) return true;
    }
    return false;
}

// The keys whose texts reach restic, a command line, a mail or the log. A NUL byte ends
// a text there (the C strings of an argument list, an environment, a header), so
// "/srv/repo\u0000-evil" would reach restic as "/srv/repo": such a record is refused.
constexpr std::array<std::string_view, 17> TEXT_KEYS = {
    "REPO_NAME",       "REPO_BACKEND",          "REPO_URL",
    "RESTIC_PASSWORD", "RESTIC_PACK_SIZE",      "FILES_TO_BACKUP",
    "EXCLUDE_FILES",   "AWS_ACCESS_KEY_ID",     "AWS_SECRET_ACCESS_KEY",
    "REST_USER",       "REST_PASSWORD",         "FORGET_POLICY",
    "BEFORE_BACKUP",   "AFTER_BACKUP",          "ON_FAILURE",
    "PING_URL",        "CHECK_READ_DATA_SUBSET"};

// Keys absent from the record are skipped, and the first listed key holding a NUL gives the
// message, so at most one key is named.
std::optional<std::string> nul_problem(const Json& repo) {
    for (const auto key : TEXT_KEYS) {
        const auto it = repo.find(key);
        if (it != repo.end() && holds_nul(*it))
            return std::string(key) + " enthält ein NUL-Zeichen (\\u0000)";
    }
    return std::nullopt;
}

}  // namespace

Json load_config(const fs::path& file) {
    // Binary mode hands the parser the bytes unchanged, with no line-end translation.
    std::ifstream in(file, std::ios::binary);
    if (!in) throw base::FileError("configuration file " + base::utf8_of(file) + " cannot be read");
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad())
        throw base::FileError("configuration file " + base::utf8_of(file) + " cannot be read");
    // Warns only after a successful read and before parsing, so a file that turns out not to be
    // JSON is still flagged.
    warn_if_readable_by_others(file);

    return parse_config_text(text.str(), base::utf8_of(file));
}

Json parse_config_text(std::string_view content, const std::string& source_name) {
    // Runs on the raw text, so the parser never has to descend deeper than the limit.
    if (base::json_nests_deeper_than(content))
        throw ConfigError("configuration file " + source_name + " nests deeper than " +
                          std::to_string(base::MAX_JSON_DEPTH) + " levels");
    // With exceptions off, a parse failure yields a discarded value instead of the library
    // exception whose message quotes the text.
    Json doc = Json::parse(content, nullptr, false);
    if (doc.is_discarded()) {
        ErrorPosition error;
        // A second pass exists only to learn the error's byte offset.
        Json::sax_parse(content, &error);
        throw ConfigError("configuration file " + source_name +
                          " is not valid JSON (error at byte " + std::to_string(error.position) +
                          ")");
    }
    if (!doc.is_object())
        throw ConfigError("configuration file " + source_name + " does not hold a JSON object");
    return doc;
}

const Json& require(const Json& object, std::string_view key, std::string_view what) {
    // Tested first, so an array or text given as `object` yields a ConfigError naming `what`
    // rather than a failed lookup.
    if (!object.is_object()) throw ConfigError(std::string(what) + " is not a JSON object");
    const auto it = object.find(key);
    if (it == object.end()) throw base::MissingKey(std::string(key));
    return *it;
}

const std::string& require_text(const Json& object, std::string_view key) {
    const Json& value = require(object, key);
    if (!value.is_string()) throw ConfigError(std::string(key) + " is not a text");
    // The reference points into `object` and stays valid only while that document lives unchanged.
    return value.get_ref<const std::string&>();
}

bool validate_repo_config(const Json& repo) {
    if (!repo.is_object()) throw ConfigError("repository record is not a JSON object");
    // Order matters: each test goes through require, so an absent FILES_TO_BACKUP throws before
    // any later key is looked at.
    if (is_null(repo, "FILES_TO_BACKUP")) return false;
    if (is_null(repo, "RESTIC_PASSWORD")) return false;
    if (is_null(repo, "BACKUP_INTERVAL")) return false;
    static constexpr std::array<std::string_view, 5> BACKENDS = {"LOCAL", "S3", "SFTP", "REST",
                                                                 "RCLONE"};
    const Json& backend = require(repo, "REPO_BACKEND");
    // A backend that is not a text makes the record invalid instead of throwing.
    if (!backend.is_string()) return false;
    const auto& name = backend.get_ref<const std::string&>();
    if (std::find(BACKENDS.begin(), BACKENDS.end(), name) == BACKENDS.end()) return false;
    // Only S3 and REST need credentials here; LOCAL, SFTP and RCLONE pass without them.
    if (name == "S3" &&
        (is_null(repo, "AWS_ACCESS_KEY_ID") || is_null(repo, "AWS_SECRET_ACCESS_KEY")))
        return false;
    if (name == "REST" && (is_null(repo, "REST_USER") || is_null(repo, "REST_PASSWORD")))
        return false;
    if (const auto problem = nul_problem(repo)) {
        base::log::APP.error(*problem);
        return false;
    }
    if (const auto problem = skip_on_battery_problem(repo)) {
        base::log::APP.error(*problem);
        return false;
    }
    if (const auto it = repo.find("RUN_TIMEOUT");
        it != repo.end() && !it->is_null() && (!it->is_number() || !(it->get<double>() > 0))) {
        base::log::APP.error("RUN_TIMEOUT muss eine Zahl von Minuten größer als 0 sein.");
        return false;
    }
    // Optional, so an absent key is no failure; a policy restic would refuse (or read
    // differently) must not reach it after every backup.
    if (has_forget_policy(repo)) {
        if (const auto problem = forget_policy_problem(repo.at("FORGET_POLICY"))) {
            base::log::APP.error(*problem);
            return false;
        }
    }
    // The optional keys of commands around a backup, pings and checks: absent or null is
    // none of them, anything else must be one the program can use.
    for (const auto& problem : {hooks_problem(repo), ping_url_problem(repo), check_problem(repo)}) {
        if (problem) {
            base::log::APP.error(*problem);
            return false;
        }
    }
    return true;
}

double backup_interval_minutes(const Json& repo) {
    const Json& interval = require(repo, "BACKUP_INTERVAL");
    // No range test here: backup_interval_problem is what reports values that are not above 0.
    if (!interval.is_number()) throw ConfigError("BACKUP_INTERVAL is not a number");
    return interval.get<double>();
}

std::optional<std::string> backup_interval_problem(const Json& repo) {
    const Json& interval = require(repo, "BACKUP_INTERVAL");
    // Example: 0 or -5 gives the message, 15 gives nothing, and a text gives nothing here.
    if (!interval.is_number() || interval.get<double>() > 0) return std::nullopt;
    return "BACKUP_INTERVAL muss größer als 0 sein (Minuten zwischen zwei Backups).";
}

std::optional<std::chrono::milliseconds> run_time_limit(const Json& repo) {
    const auto it = repo.find("RUN_TIMEOUT");
    if (it == repo.end() || it->is_null()) return std::nullopt;
    // Up to a year: a longer limit is none, and the clock's range stays far away.
    constexpr double MAX_MINUTES = 365.0 * 24 * 60;
    if (!it->is_number() || !(it->get<double>() > 0))
        throw ConfigError("RUN_TIMEOUT is not a number of minutes above 0");
    // Example: 0.5 minutes becomes 30000 ms; 1e9 minutes is clamped to 525600 minutes.
    const double minutes = std::min(it->get<double>(), MAX_MINUTES);
    // duration_cast truncates, so 1e-9 minutes (6e-5 ms) would become 0; the floor keeps it at 1
    // ms.
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::duration<double, std::ratio<60>>(minutes)));
}

std::string plain_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    // The replace handler turns invalid UTF-8 into replacement characters instead of throwing;
    // indent -1 gives one compact line.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace merrowfen::app
