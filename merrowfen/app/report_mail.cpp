#include "app/report_mail.hpp"

#include <cmath>
#include <fstream>

#include <fmt/format.h>

#include "app/settings/settings.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace merrowfen::app {

using base::ConfigError;

namespace {

constexpr int SMTPS_PORT = 465;

std::string whole_seconds(const Json& duration) {
    if (!duration.is_number()) throw ConfigError("total_duration is not a number");
    // Cut toward zero; + 0.0 turns a negative zero into a plain 0.
    return fmt::format("{:.0f}", std::trunc(duration.get<double>()) + 0.0);
}

bool is_plain_ascii(std::string_view text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F) return false;
    }
    return true;
}

// RFC 2047 encoded words of at most 45 bytes each (60 base64 characters), cut only
// between UTF-8 characters, folded onto continuation lines.
std::string encoded_words(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t n = std::min<std::size_t>(45, text.size() - i);
        while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) --n;
        if (!out.empty()) out += "\r\n ";
        out += "=?utf-8?b?" + base::base64_encode(text.substr(i, n)) + "?=";
        i += n;
    }
    return out;
}

// All the mail settings that are missing, so one report names everything to add.
void require_mail_settings(const Installation& installation) {
    std::string missing;
    const std::pair<const std::optional<std::string>&, const char*> required[] = {
        {installation.smtp_server, "MERROWFEN_SMTP_SERVER"},
        {installation.smtp_sender, "MERROWFEN_SMTP_SENDER"},
        {installation.smtp_destination, "MERROWFEN_SMTP_DESTINATION"},
        {installation.smtp_username, "MERROWFEN_SMTP_USERNAME"}};
    for (const auto& [value, name] : required)
        if (!value) missing += std::string(missing.empty() ? "" : ", ") + name;
    if (!installation.smtp_password && !installation.smtp_password_file)
        missing += std::string(missing.empty() ? "" : ", ") +
                   "MERROWFEN_SMTP_PASSWORD (or MERROWFEN_SMTP_PASSWORD_FILE)";
    if (!missing.empty())
        throw ConfigError("mail settings not set; add to the environment: " + missing);
}

std::string smtp_password(const Installation& installation) {
    if (installation.smtp_password) return *installation.smtp_password;
    std::ifstream in(*installation.smtp_password_file);
    std::string password;
    if (!in || !std::getline(in, password))
        throw ConfigError("MERROWFEN_SMTP_PASSWORD_FILE " + *installation.smtp_password_file +
                          " cannot be read");
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return password;
}

}  // namespace

ReportText compose_report(const Json& repo, const Json& report, base::ExitStatus return_code,
                          const std::string& version) {
    auto field = [&report](const char* key) { return plain_text(require(report, key, "summary")); };
    ReportText text;
    text.body = "    Software Version: " + version + "\n" +
                "    Snapshot ID: " + field("snapshot_id") + "\n" + "\n" +
                "    Returncode: " + std::to_string(return_code) + "\n" + "\n" +
                "    Dateien hinzugefüt: " + field("files_new") + "\n" +
                "    Dateien verändert: " + field("files_changed") + "\n" +
                "    Neue Verzeichnisse: " + field("dirs_new") + "\n" +
                "    Veränderte Verzeichnisse: " + field("dirs_changed") + "\n" +
                "    Backupdauer: " + whole_seconds(require(report, "total_duration", "summary")) +
                " s\n" + "    ";
    text.subject = "Backupreport " + plain_text(require(repo, "REPO_NAME"));
    return text;
}

std::string build_message(const ReportText& text, const std::string& sender) {
    if (sender.find_first_of("\r\n") != std::string::npos)
        throw ConfigError("MERROWFEN_SMTP_SENDER holds a line break");
    // A header line may hold 998 characters at most (RFC 5322); a longer plain subject
    // (a long repository name) goes as encoded words too, folded onto short lines.
    const bool fits_plain = is_plain_ascii(text.subject) &&
                            std::string_view("Subject: ").size() + text.subject.size() <= 998;
    const std::string subject = fits_plain ? text.subject : encoded_words(text.subject);
    std::string message =
        "Content-Type: text/plain; charset=\"utf-8\"\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "Subject: " +
        subject +
        "\r\n"
        "From: " +
        sender +
        "\r\n"
        "\r\n";
    const std::string encoded = base::base64_encode(text.body);
    for (std::size_t i = 0; i < encoded.size(); i += 76) message += encoded.substr(i, 76) + "\r\n";
    return message;
}

base::SmtpSend mail_settings(const Installation& installation) {
    require_mail_settings(installation);
    base::SmtpSend mail;
    std::string server = *installation.smtp_server;
    mail.port = SMTPS_PORT;
    const auto colon = server.rfind(':');
    const bool bracketed = !server.empty() && server.front() == '[';
    if (colon != std::string::npos &&
        (bracketed ? server[colon - 1] == ']' : server.find(':') == colon)) {
        const std::string port = server.substr(colon + 1);
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string::npos)
            throw ConfigError("MERROWFEN_SMTP_SERVER has a port that is not a number");
        mail.port = std::stoi(port);
        server.resize(colon);
    }
    mail.host = server;
    mail.sender = *installation.smtp_sender;
    mail.recipients = {*installation.smtp_destination};
    mail.username = *installation.smtp_username;
    mail.password = smtp_password(installation);
    mail.ca_file = installation.ca_file;
    for (const auto& address : {mail.sender, mail.recipients.front()}) {
        if (address.find_first_of("\r\n<>") != std::string::npos)
            throw ConfigError("a mail address setting holds a line break or angle bracket");
    }
    return mail;
}

namespace {

// Boundary: the sending of a mail. A failure is logged, never passed on: the backups
// matter more than their mail.
void send_mail(const ReportText& text) noexcept {
    try {
        base::SmtpSend mail = mail_settings(settings().INSTALLATION);
        mail.message = build_message(text, mail.sender);
        base::send_smtps(mail);
    } catch (const std::exception& e) {
        base::log::APP.failure("Konnte Mail nicht senden", e);
    }
}

}  // namespace

void send_report(const Json& repo, const Json& report, base::ExitStatus return_code) {
    send_mail(compose_report(repo, report, return_code, settings().APP_VERSION));
}

ReportText compose_failure(const Json& repo, const RunFailure& failure,
                           const std::string& version) {
    const std::string name = plain_text(require(repo, "REPO_NAME"));
    ReportText text;
    text.subject = failure.subject + ": " + name;
    text.body = "    Software Version: " + version + "\n" + "    Repository: " + name + "\n" +
                "    Fehler: " + failure.what + "\n" + "    Returncode: " +
                (failure.status ? std::to_string(*failure.status) : std::string("-")) + "\n";
    if (!failure.stderr_tail.empty()) {
        text.body += "\n    Letzte Fehlerausgabe des Backupprogramms:\n";
        for (const auto& line : failure.stderr_tail) text.body += "    " + line + "\n";
    }
    return text;
}

void send_failure_mail(const Json& repo, const RunFailure& failure) noexcept {
    if (!settings().INSTALLATION.mail_on_failure) return;
    try {
        send_mail(compose_failure(repo, failure, settings().APP_VERSION));
    } catch (const std::exception& e) {
        base::log::APP.failure("Konnte Mail nicht senden", e);
    }
}

}  // namespace merrowfen::app
