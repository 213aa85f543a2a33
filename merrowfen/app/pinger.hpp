// pinger.hpp — a repository's monitoring pings (PING_URL) in the healthchecks protocol:
// URL/start when a run begins, URL after a successful run, URL/fail after a failed one,
// each a POST with the run's last lines. A ping never fails or holds up a run for more
// than its time limit, and the URL — whoever has it can report success — is never
// logged. One object per program; any thread.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/config.hpp"

namespace merrowfen::app {

// Nothing when PING_URL is absent, null or a URL the program pings (https, or http to
// 127.0.0.1 or localhost only, without a login); otherwise a German message naming the key.
std::optional<std::string> ping_url_problem(const Json& repo);

enum class Ping { Start, Success, Failure };

// The URL a ping goes to: the base for a success, with "/start" or "/fail" added.
std::string ping_target(std::string_view base_url, Ping ping);

class Pinger {
  public:
    // Sends the ping when the record has a PING_URL. A failure is logged at ERROR the
    // first time, then at DEBUG until a ping to that URL succeeds again. Never throws.
    void ping(const Json& repo, Ping ping, std::string_view body) noexcept;

  private:
    std::mutex mutex_;
    std::set<std::string> failing_;  // URLs whose last ping failed
};

}  // namespace merrowfen::app
