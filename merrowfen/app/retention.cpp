#include "app/retention.hpp"

#include <array>
#include <utility>

#include "app/backup.hpp"
#include "app/report_mail.hpp"
#include "app/restic_command.hpp"
#include "app/run_end.hpp"
#include "app/run_time_limit.hpp"
#include "base/console.hpp"
#include "base/error.hpp"
#include "base/json_depth.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace merrowfen::app {

namespace log = base::log;

namespace {

// restic's keep rules, in the order their options are passed.
constexpr std::array<std::pair<const char*, const char*>, 6> COUNT_RULES = {{
    {"last", "--keep-last"},
    {"hourly", "--keep-hourly"},
    {"daily", "--keep-daily"},
    {"weekly", "--keep-weekly"},
    {"monthly", "--keep-monthly"},
    {"yearly", "--keep-yearly"},
}};
constexpr std::int64_t MAX_COUNT = 1'000'000;

// restic's own duration form: numbers each followed by y, m, d or h ("1y6m", "30d").
bool is_duration(const std::string& text) {
    if (text.empty()) return false;
    bool digits = false;
    bool nonzero = false;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            digits = true;
            nonzero = nonzero || c != '0';
        } else if (c == 'y' || c == 'm' || c == 'd' || c == 'h') {
            if (!digits) return false;
            digits = false;
        } else {
            return false;
        }
    }
    return !digits && nonzero;
}

bool is_count_rule(const std::string& key) {
    for (const auto& [name, option] : COUNT_RULES)
        if (key == name) return true;
    return false;
}

// The counts of restic's JSON list of snapshot groups; nothing for any other line (prune's
// progress lines start with "[" too).
std::optional<std::string> forget_summary(const std::string& name, const std::string& json_line) {
    std::size_t kept = 0;
    std::size_t removed = 0;
    if (!base::json_nests_deeper_than(json_line)) {
        const Json groups = Json::parse(json_line, nullptr, false);
        if (groups.is_array()) {
            for (const auto& group : groups) {
                if (!group.is_object()) continue;
                if (const auto it = group.find("keep"); it != group.end() && it->is_array())
                    kept += it->size();
                if (const auto it = group.find("remove"); it != group.end() && it->is_array())
                    removed += it->size();
            }
            return "Aufräumen von " + name + " beendet: " + std::to_string(kept) +
                   " Snapshots behalten, " + std::to_string(removed) + " entfernt";
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> forget_policy_problem(const Json& policy) {
    if (!policy.is_object()) return "FORGET_POLICY ist kein Objekt";
    if (policy.empty()) return "FORGET_POLICY nennt keine Regel";
    for (const auto& [key, value] : policy.items()) {
        if (key == "within") {
            if (!value.is_string() || !is_duration(value.get<std::string>()))
                return "FORGET_POLICY.within ist keine Dauer wie \"30d\" oder \"1y6m\"";
        } else if (is_count_rule(key)) {
            if (!value.is_number_integer() || value.get<std::int64_t>() < 1 ||
                value.get<std::int64_t>() > MAX_COUNT)
                return "FORGET_POLICY." + key + " ist keine ganze Zahl ab 1";
        } else {
            return "FORGET_POLICY kennt die Regel \"" + key +
                   "\" nicht (last, hourly, daily, weekly, monthly, yearly, within)";
        }
    }
    return std::nullopt;
}

bool has_forget_policy(const Json& repo) {
    const auto it = repo.find("FORGET_POLICY");
    return it != repo.end() && !it->is_null();
}

std::vector<std::string> forget_command(Os os, const Json& repo) {
    const Json& policy = require(repo, "FORGET_POLICY");
    if (const auto problem = forget_policy_problem(policy)) throw base::ConfigError(*problem);
    const auto tool = tool_paths(os);
    if (!tool) throw base::Error("no backup tool on this platform");
    std::vector<std::string> argv = {tool->backup, "forget"};
    const auto repository = repository_options(repo);
    argv.insert(argv.end(), repository.begin(), repository.end());
    argv.emplace_back("--prune");
    argv.emplace_back("--json");
    for (const auto& [name, option] : COUNT_RULES) {
        if (const auto it = policy.find(name); it != policy.end()) {
            argv.push_back(option);
            argv.push_back(std::to_string(it->get<std::int64_t>()));
        }
    }
    if (const auto it = policy.find("within"); it != policy.end()) {
        argv.push_back("--keep-within");
        argv.push_back(it->get<std::string>());
    }
    return argv;
}

int run_forget(Os os, const Json& repo, const std::map<std::string, std::string>& env,
               const std::vector<std::string>& hidden_variables) {
    const std::string name = plain_text(require(repo, "REPO_NAME"));
    base::OutputProcess child(with_run_time_limit(
        {forget_command(os, repo), env, hidden_variables, error_line_bytes_kept(secrets_of(env))},
        repo));
    std::string summary = "Aufräumen von " + name + " beendet";
    while (auto raw = child.next_line()) {
        const auto line = base::trim(*raw);
        if (line.empty() || child.last_line_cut()) continue;
        base::console::print_line("Aufräumen: " + std::string(line));
        if (line.front() == '[')
            if (auto counted = forget_summary(name, std::string(line))) summary = *counted;
    }
    const base::ExitStatus status = child.wait();
    if (status == 0 && !child.time_limit_reached()) {
        log::ROOT.info(summary);
        return status;
    }
    if (child.time_limit_reached()) {
        end_unfinished_command(
            repo,
            {.stopped = "Aufräumen von " + name + " beendet, Returncode " + std::to_string(status),
             .headline = "Aufräumen (forget) von " + name + " " + run_time_limit_text(repo) +
                         ", Returncode " + std::to_string(status),
             .failure = {"Aufräumen (forget --prune) " + run_time_limit_text(repo), status,
                         redacted(child.stderr_tail(), env)}});
        return status == 0 ? 1 : status;
    }
    end_unfinished_command(
        repo,
        {.stopped = "Aufräumen von " + name + " beendet, Returncode " + std::to_string(status),
         .headline = "Aufräumen (forget) von " + name + " fehlgeschlagen, Returncode " +
                     std::to_string(status),
         .failure = {"Aufräumen (forget --prune) fehlgeschlagen", status,
                     redacted(child.stderr_tail(), env)}});
    return status;
}

}  // namespace merrowfen::app
