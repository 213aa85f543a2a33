// report_mail.hpp — the plain-text report mail of one finished backup, composed by
// pure functions and sent over SMTP with implicit TLS. Runs on the backup's worker
// thread; reports of different repositories go out over their own connections.
#pragma once

#include <string>

#include "app/config.hpp"
#include "app/installation.hpp"
#include "base/process.hpp"
#include "base/smtp.hpp"

namespace merrowfen::app {

struct ReportText {
    std::string subject;
    std::string body;
};

// Throws MissingKey/ConfigError for a summary field that is absent (or a duration that
// is not a number); nothing has been sent then.
ReportText compose_report(const Json& repo, const Json& report, base::ExitStatus return_code);

// The whole message: headers in the order Content-Type, MIME-Version,
// Content-Transfer-Encoding, Subject, From; the body in base64; CR LF line ends.
// Throws ConfigError for a sender that would break the header.
std::string build_message(const ReportText& text, const std::string& sender);

// The connection and login from the installation's mail settings. Throws ConfigError
// naming the variable that is missing.
base::SmtpSend mail_settings(const Installation& installation);

// Composes (failures propagate) and sends; a sending failure is logged as
// "Konnte Mail nicht senden" and not passed on.
void send_report(const Json& repo, const Json& report, base::ExitStatus return_code);

}  // namespace merrowfen::app
