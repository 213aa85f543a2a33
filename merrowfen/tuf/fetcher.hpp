// fetcher.hpp — the update client's one way to the network: a URL to bytes, with a
// length limit enforced while the data arrives. The curl fetcher speaks HTTP(S) with
// TLS always verified. A fetcher may be used from one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace merrowfen::tuf {

class Fetcher {
  public:
    virtual ~Fetcher() = default;
    // Hands the body to `sink` piece by piece and returns 200; returns 403 or 404 when
    // the server says the file is not there. Throws FetchError for any other status,
    // a failed transfer, and when more than `max_length` bytes come.
    virtual long fetch(const std::string& url, std::uint64_t max_length,
                       const std::function<void(std::string_view)>& sink) = 0;
    // The whole body, or nothing for 403/404.
    std::optional<std::string> fetch_if_present(const std::string& url, std::uint64_t max_length);
    // The whole body; a missing file is a FetchError too.
    std::string fetch_bytes(const std::string& url, std::uint64_t max_length);
};

struct CurlFetcherOptions {
    std::optional<std::string> ca_file;  // an extra CA bundle (a private update server)
    long connect_timeout_seconds = 30;
    long low_speed_bytes_per_second = 100;  // slower than this ...
    long low_speed_seconds = 60;            // ... for this long ends the transfer
};

class CurlFetcher final : public Fetcher {
  public:
    explicit CurlFetcher(CurlFetcherOptions options = {});
    long fetch(const std::string& url, std::uint64_t max_length,
               const std::function<void(std::string_view)>& sink) override;

  private:
    CurlFetcherOptions options_;
};

}  // namespace merrowfen::tuf
