// smtp.hpp — one mail sent over SMTP with implicit TLS (smtps://) through libcurl:
// certificate and host name verified, login, envelope sender and recipients, time
// limits on the connection, every answer and the whole exchange. Any thread; each
// call has its own connection.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace merrowfen::base {

class SmtpError : public Error {
  public:
    using Error::Error;
};

struct SmtpSend {
    std::string host;
    int port = 465;
    std::string username;
    std::string password;
    std::string sender;
    std::vector<std::string> recipients;
    std::string message;                 // headers and body, CR LF line ends
    std::optional<std::string> ca_file;  // an extra CA bundle (a private server)
    std::chrono::seconds connect_timeout{30};
    std::chrono::seconds response_timeout{30};
    std::chrono::seconds total_timeout{120};
};

// Throws SmtpError with libcurl's description; the text never holds the password.
void send_smtps(const SmtpSend& mail);

}  // namespace merrowfen::base
