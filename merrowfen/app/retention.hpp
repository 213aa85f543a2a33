// retention.hpp — a repository's optional retention policy (FORGET_POLICY): after a
// successful backup, `restic forget --prune` with the policy's keep options removes the
// snapshots it does not keep. Pure checks and commands, and the run itself on the
// backup's worker thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/settings/settings.hpp"

namespace merrowfen::app {

// Nothing when `policy` (the value of FORGET_POLICY, not null) is one restic can apply;
// otherwise what is wrong with it, as a German message naming the key. A policy is an
// object of restic's keep rules: "last", "hourly", "daily", "weekly", "monthly" and
// "yearly" with a whole number of snapshots from 1 on, "within" with a duration such as
// "30d" or "1y6m" (years, months, days, hours); at least one rule.
std::optional<std::string> forget_policy_problem(const Json& policy);

// True when the record asks for retention: FORGET_POLICY present and not null.
bool has_forget_policy(const Json& repo);

// `forget --prune` of the record's repository with the policy's options, in the order of
// the rules above. Throws ConfigError for a policy that forget_policy_problem refuses.
std::vector<std::string> forget_command(Os os, const Json& repo);

// Runs the forget and echoes its output; a forget that fails is logged at ERROR with
// restic's last error lines (secrets blanked) and by failure mail, and the backup run
// goes on as it would have. Returns restic's exit status.
int run_forget(Os os, const Json& repo, const std::map<std::string, std::string>& env,
               const std::vector<std::string>& hidden_variables);

}  // namespace merrowfen::app
