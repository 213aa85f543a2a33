#include "app/report_mail.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/error.hpp"

namespace merrowfen::app {
namespace {

using ::testing::HasSubstr;

// The composing is pure: no process-wide settings are needed, the version is passed in.
struct ReportMailTest : ::testing::Test {
    const Json summary =
        Json::parse(R"({"message_type": "summary", "files_new": 5, "files_changed": 2,
        "files_unmodified": 9, "dirs_new": 1, "dirs_changed": 3, "total_duration": 12.9,
        "snapshot_id": "1a2b3c4d"})");
};

TEST_F(ReportMailTest, BodyHasElevenLinesExactly) {
    const ReportText text = compose_report({{"REPO_NAME", "Büro"}}, summary, 3, BUILD_VERSION);
    EXPECT_EQ(text.subject, "Backupreport Büro");
    const std::string version_line = "    Software Version: " BUILD_VERSION "\n";
    EXPECT_EQ(text.body, version_line +
                             "    Snapshot ID: 1a2b3c4d\n"
                             "\n"
                             "    Returncode: 3\n"
                             "\n"
                             "    Dateien hinzugefüt: 5\n"
                             "    Dateien verändert: 2\n"
                             "    Neue Verzeichnisse: 1\n"
                             "    Veränderte Verzeichnisse: 3\n"
                             "    Backupdauer: 12 s\n"
                             "    ");
}

TEST_F(ReportMailTest, DurationIsCutTowardZero) {
    const struct {
        double seconds;
        const char* shown;
    } CASES[] = {
        {12.9, "12"}, {0.2, "0"}, {59.0, "59"}, {-0.5, "0"}, {123456789012.7, "123456789012"}};
    for (const auto& c : CASES) {
        Json s = summary;
        s["total_duration"] = c.seconds;
        EXPECT_THAT(compose_report({{"REPO_NAME", "R"}}, s, 0, "4.0").body,
                    HasSubstr(std::string("    Backupdauer: ") + c.shown + " s\n"))
            << c.seconds;
    }
}

TEST_F(ReportMailTest, ComposingFailsOnAMissingFieldOrADurationThatIsNoNumber) {
    for (const char* field : {"snapshot_id", "files_new", "files_changed", "dirs_new",
                              "dirs_changed", "total_duration"}) {
        Json s = summary;
        s.erase(field);
        EXPECT_THROW(compose_report({{"REPO_NAME", "R"}}, s, 0, "4.0"), base::MissingKey) << field;
    }
    Json s = summary;
    s["total_duration"] = "12.9";
    EXPECT_THROW(compose_report({{"REPO_NAME", "R"}}, s, 0, "4.0"), base::ConfigError);
    EXPECT_THROW(compose_report(Json::object(), summary, 0, "4.0"), base::MissingKey);
}

TEST_F(ReportMailTest, MessageHeadersInOrderAndBodyInBase64) {
    const std::string message = build_message({"Backupreport Server", "ä"}, "backup@example.org");
    EXPECT_EQ(message,
              "Content-Type: text/plain; charset=\"utf-8\"\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Transfer-Encoding: base64\r\n"
              "Subject: Backupreport Server\r\n"
              "From: backup@example.org\r\n"
              "\r\n"
              "w6Q=\r\n");
}

TEST_F(ReportMailTest, SubjectOutsideAsciiIsAnEncodedWordAndCannotBreakTheHeader) {
    const std::string message =
        build_message({"Backupreport Büro\r\nBcc: evil@example.org", "x"}, "a@b");
    EXPECT_THAT(message, HasSubstr("Subject: =?utf-8?b?"));
    EXPECT_THAT(message, ::testing::Not(HasSubstr("\r\nBcc:")));
    EXPECT_THROW(build_message({"s", "b"}, "a@b\r\nBcc: evil@example.org"), base::ConfigError);
}

std::string base64_decoded(const std::string& text) {
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    const auto padding = text.size() - text.find_last_not_of('=') - 1;
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

// The subject as a reader unfolds and decodes it, and checks that no header line is
// longer than 998 characters.
std::string unfolded_subject(const std::string& message) {
    const std::string head = message.substr(0, message.find("\r\n\r\n") + 2);
    std::string subject;
    bool in_subject = false;
    for (std::size_t at = 0, end; (end = head.find("\r\n", at)) != std::string::npos;
         at = end + 2) {
        std::string line = head.substr(at, end - at);
        EXPECT_LE(line.size(), 998u);
        if (line.starts_with("Subject: ")) {
            in_subject = true;
            line.erase(0, 9);
        } else if (in_subject && line.starts_with(" ")) {
            line.erase(0, 1);
        } else {
            in_subject = false;
        }
        if (!in_subject) continue;
        if (line.starts_with("=?utf-8?b?") && line.ends_with("?=")) {
            subject += base64_decoded(line.substr(10, line.size() - 12));
        } else {
            subject += line;
        }
    }
    return subject;
}

// No header line may pass 998 characters: a subject that would is folded into encoded
// words, which decode to the whole name again; one that fits stays as it was.
TEST_F(ReportMailTest, ALongSubjectIsFoldedIntoLinesOfAllowedLength) {
    const struct {
        std::string subject;
        bool as_is;
    } CASES[] = {
        {"Backupreport " + std::string(976, 'N'), true},  // "Subject: " and 989: 998
        {"Backupreport " + std::string(977, 'N'), false},
        {"Backupreport " + std::string(3000, 'N'), false},
        {"Backupreport " + std::string(1500, 'N') + "\xc3\xbc", false},
    };
    for (const auto& c : CASES) {
        const std::string message = build_message({c.subject, "x"}, "a@b");
        EXPECT_EQ(message.find("Subject: " + c.subject + "\r\n") != std::string::npos, c.as_is)
            << c.subject.size();
        EXPECT_EQ(unfolded_subject(message), c.subject) << c.subject.size();
    }
}

TEST_F(ReportMailTest, EveryMissingMailSettingIsNamed) {
    const Installation full = {.smtp_server = "mail.example.org:2465",
                               .smtp_sender = "from@example.org",
                               .smtp_destination = "to@example.org",
                               .smtp_username = "user",
                               .smtp_password = "secret"};
    const base::SmtpSend mail = mail_settings(full);
    EXPECT_EQ(mail.host, "mail.example.org");
    EXPECT_EQ(mail.port, 2465);
    EXPECT_EQ(mail_settings({.smtp_server = "mail.example.org",
                             .smtp_sender = "a",
                             .smtp_destination = "b",
                             .smtp_username = "u",
                             .smtp_password = "p"})
                  .port,
              465);

    const struct {
        std::optional<std::string> Installation::*field;
        const char* name;
    } CASES[] = {
        {&Installation::smtp_server, "MERROWFEN_SMTP_SERVER"},
        {&Installation::smtp_sender, "MERROWFEN_SMTP_SENDER"},
        {&Installation::smtp_destination, "MERROWFEN_SMTP_DESTINATION"},
        {&Installation::smtp_username, "MERROWFEN_SMTP_USERNAME"},
        {&Installation::smtp_password, "MERROWFEN_SMTP_PASSWORD"},
    };
    for (const auto& c : CASES) {
        Installation missing = full;
        missing.*c.field = std::nullopt;
        try {
            mail_settings(missing);
            ADD_FAILURE() << c.name;
        } catch (const base::ConfigError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.name));
            EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("secret")));
        }
    }
    // With nothing set, one record names everything there is to add.
    try {
        mail_settings(Installation{});
        ADD_FAILURE() << "no mail settings accepted";
    } catch (const base::ConfigError& e) {
        for (const auto& c : CASES) EXPECT_THAT(e.what(), HasSubstr(c.name));
        EXPECT_THAT(e.what(), HasSubstr("MERROWFEN_SMTP_PASSWORD_FILE"));
    }

    Installation bad_port = full;
    bad_port.smtp_server = "mail.example.org:smtp";
    EXPECT_THROW(mail_settings(bad_port), base::ConfigError);
}

}  // namespace
}  // namespace merrowfen::app
