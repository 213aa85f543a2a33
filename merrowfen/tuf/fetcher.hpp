// fetcher.hpp — the update client's one way to the network: a URL to bytes, with a
// length limit enforced while the data arrives. The curl fetcher speaks HTTP(S) with
// TLS always verified, gives every transfer a time limit that grows with what it may
// fetch, never reads the body of an error page, and gives up at once when its stop
// token is triggered. A fetcher may be used from one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace merrowfen::tuf {

class Fetcher {
  public:
    virtual ~Fetcher() = default;
    // Hands the body to `sink` piece by piece and returns 200; returns 403 or 404 when
    // the server says the file is not there. Throws FetchError for any other status,
    // a failed transfer, and when more than `max_length` bytes come; base::Stopping when
    // the program stops meanwhile.
    virtual long fetch(const std::string& url, std::uint64_t max_length,
                       const std::function<void(std::string_view)>& sink) = 0;
    // The whole body, or nothing for 403/404.
    std::optional<std::string> fetch_if_present(const std::string& url, std::uint64_t max_length);
    // The whole body; a missing file is a FetchError too.
    std::string fetch_bytes(const std::string& url, std::uint64_t max_length);
};

struct CurlFetcherOptions {
    std::optional<std::string> ca_file;  // an extra CA bundle (a private update server)
    long connect_timeout_seconds = 15;
    long low_speed_bytes_per_second = 100;  // slower than this ...
    long low_speed_seconds = 60;            // ... for this long ends the transfer
    // A transfer of up to N bytes may take base + N / rate seconds in all, so a server
    // that sends just fast enough to pass the low-speed test still cannot hold a check
    // for long: metadata gets seconds, a release its length at this rate.
    long total_time_base_seconds = 30;
    std::uint64_t min_average_bytes_per_second = std::uint64_t{64} * 1024;
    std::stop_token stop;
    // Plain http as well as https: only for a local test server of the repository tool.
    // An update that anyone on the way could answer is no update.
    bool allow_plain_http = false;
};

// The whole time a transfer of up to `max_length` bytes may take, in milliseconds.
long long transfer_time_limit_ms(const CurlFetcherOptions& options, std::uint64_t max_length);

class CurlFetcher final : public Fetcher {
  public:
    explicit CurlFetcher(CurlFetcherOptions options = {});
    long fetch(const std::string& url, std::uint64_t max_length,
               const std::function<void(std::string_view)>& sink) override;

  private:
    CurlFetcherOptions options_;
};

}  // namespace merrowfen::tuf
