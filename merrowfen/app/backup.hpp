// backup.hpp — one backup run of one repository with the restic tool: unlock, backup
// with JSON output, every message echoed, the report mailed on the summary. Runs on a
// scheduler worker thread; runs of different repositories may go on at the same time,
// each with its own children and environment.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/overdue_alarm.hpp"
#include "app/pinger.hpp"
#include "app/restic_command.hpp"
#include "app/settings/settings.hpp"
#include "app/status_file.hpp"
#include "app/tool_line.hpp"

namespace merrowfen::app {

// The tool path for "unlock" on the given platform, or nothing where there is no tool.
std::optional<std::string> restic_binary(Os os);
std::optional<std::string> restic_binary();  // the running platform

// One run: restic's exit status and, when one came, its summary (the times are left to
// the caller). After a summary with status 0 the record's FORGET_POLICY, if any, is
// applied. Around it, when the record asks: the pings (with `pinger`), BEFORE_BACKUP
// (whose failure skips the backup: a failed run without an exit status), AFTER_BACKUP
// after a success, ON_FAILURE after a failure. Throws on a failure of the run; a failed
// mail is logged, not thrown.
RunOutcome backup(const Json& repo, bool print_progress = true, Pinger* pinger = nullptr);

// The scheduler's job: backup(), and when it fails (the tool could not be started, a
// record the run cannot use) the failure mail before the failure goes on to the
// scheduler. A stop is no failure. Every run that was not stopped is noted in the status
// file, when there is one, told to the overdue alarm and to `on_end`.
void backup_job(const Json& repo, StatusFile* status_file = nullptr,
                OverdueAlarm* overdue = nullptr, Pinger* pinger = nullptr,
                const std::function<void(const RunOutcome&)>& on_end = {});

}  // namespace merrowfen::app
