// http_post.hpp — one HTTP(S) POST of a short text whose answer is not read, for a
// monitoring service's ping. TLS peers are verified as the mail's are (the system's
// authorities, and an extra bundle when given). Any thread; a transfer of its own each.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace merrowfen::base {

struct HttpPost {
    std::string url;  // https:// or http://; nothing else is followed
    std::string body;
    std::optional<std::string> ca_file;
    std::chrono::seconds timeout = std::chrono::seconds(10);  // the whole transfer
};

// The answer's HTTP status. Throws Error when no answer came; its text names neither the
// URL nor its path, which may be a secret.
long http_post(const HttpPost& post);

}  // namespace merrowfen::base
