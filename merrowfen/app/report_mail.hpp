// report_mail.hpp — the plain-text mails of a backup run: the report of one that
// finished and the failure mail of one that did not. They are composed by pure functions
// (compose_report, compose_failure, build_message: the version and the sender come in as
// arguments), and sent over SMTP with implicit TLS by send_report and send_failure_mail,
// which read the installation's settings and, when set, MERROWFEN_SMTP_PASSWORD_FILE.
// Runs on the backup's worker thread; mails of different repositories go out over their
// own connections.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/installation.hpp"
#include "base/process.hpp"
#include "base/smtp.hpp"

namespace merrowfen::app {

struct ReportText {
    std::string subject;
    std::string body;
};

// The report of one run of the program `version`. Throws MissingKey/ConfigError for a
// summary field that is absent (or a duration that is not a number); nothing has been
// sent then.
ReportText compose_report(const Json& repo, const Json& report, base::ExitStatus return_code,
                          const std::string& version);

// The whole message: headers in the order Content-Type, MIME-Version,
// Content-Transfer-Encoding, Subject, From; the body in base64; CR LF line ends.
// Throws ConfigError for a sender that would break the header.
std::string build_message(const ReportText& text, const std::string& sender);

// The connection and login from the installation's mail settings, the password read
// from MERROWFEN_SMTP_PASSWORD_FILE when that is the one set. Throws ConfigError naming
// the variable that is missing, or the password file that cannot be read.
base::SmtpSend mail_settings(const Installation& installation);

// Composes (failures propagate) and sends; a sending failure is logged as
// "Konnte Mail nicht senden" and not passed on.
void send_report(const Json& repo, const Json& report, base::ExitStatus return_code);

// A run that failed: what happened (one line), the tool's exit status when it ran, and
// its last error lines, the record's secrets already blanked.
struct RunFailure {
    std::string what;
    std::optional<base::ExitStatus> status;
    std::vector<std::string> stderr_tail;
    std::string subject = "Backup fehlgeschlagen";  // the mail's subject before ": NAME"
};

// The failure mail: subject "Backup fehlgeschlagen: NAME" (or the failure's own), the body in the
// report's style.
ReportText compose_failure(const Json& repo, const RunFailure& failure, const std::string& version);

// Sends the failure mail when the installation asks for it (MERROWFEN_MAIL_ON_FAILURE=1);
// otherwise does nothing. Never throws: a mail that cannot be made or sent is logged as
// a report's is.
void send_failure_mail(const Json& repo, const RunFailure& failure) noexcept;

}  // namespace merrowfen::app
