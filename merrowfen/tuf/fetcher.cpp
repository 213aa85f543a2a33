/*
 * Downloads one URL with libcurl into a caller's sink while enforcing a byte limit, a total time
 * limit scaled to that byte limit, and a stop token. fetch sets up a fresh easy handle on each
 * call, and the write and progress callbacks share one Transfer record on its stack. After the
 * transfer, that record, curl's result code and the HTTP status become a return of 200, 403 or
 * 404, or a thrown error. fetch_if_present and fetch_bytes build whole-body reads on top of any
 * Fetcher's fetch.
 */
#include "tuf/fetcher.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include "base/curl_api.hpp"
#include "base/extra_ca.hpp"
#include "tuf/errors.hpp"

namespace merrowfen::tuf {

std::optional<std::string> Fetcher::fetch_if_present(const std::string& url,
                                                     std::uint64_t max_length) {
    std::string body;
    const long status =
        fetch(url, max_length, [&body](std::string_view piece) { body.append(piece); });
    // fetch returns only 200, 403 or 404, so anything other than 200 here means the file is
    // absent.
    if (status != 200) return std::nullopt;
    return body;
}

std::string Fetcher::fetch_bytes(const std::string& url, std::uint64_t max_length) {
    auto body = fetch_if_present(url, max_length);
    // A 403 is also reported as 404 here, because fetch_if_present does not say which status came.
    if (!body) throw FetchError(url + ": not found on the server", 404);
    return *body;
}

namespace {

struct CurlEasyDeleter {
    void operator()(CURL* h) const noexcept { base::libcurl().easy_cleanup(h); }
};

// State shared by on_data and on_progress through curl's user pointers; it lives on fetch's stack,
// which outlives the transfer.
struct Transfer {
    const std::function<void(std::string_view)>* sink;
    std::uint64_t max_length;
    std::uint64_t received = 0;
    bool too_long = false;
    bool error_page = false;
    long status = 0;
    CURL* handle = nullptr;
    std::stop_token stop;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // The status is read once, on the first piece of body, when the headers are already in; until
    // then it stays 0.
    if (t->status == 0) base::libcurl().easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->status);
    if (t->status != 200) {
        // The body of an error page is never wanted: ending here means a server cannot
        // hold the check by trickling one forever.
        t->error_page = true;
        return 0;
    }
    // Checked before the piece is passed on, so the sink never sees more than max_length bytes:
    // with a limit of 100 and 90 bytes received, a 20-byte piece ends the transfer and none of it
    // is delivered.
    if (t->received + n > t->max_length) {
        t->too_long = true;
        return 0;  // ends the transfer: endless data stops here
    }
    t->received += n;
    (*t->sink)(std::string_view(data, n));
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero return makes curl abort with CURLE_ABORTED_BY_CALLBACK; fetch checks the token
    // again to tell this abort apart from others.
    return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

template <typename T>
void set(CURL* h, CURLoption option, T value) {
    // Any option that curl refuses becomes a FetchError with status 0, before any connection is
    // made.
    if (const CURLcode rc = base::libcurl().easy_setopt(h, option, value); rc != CURLE_OK)
        throw FetchError(std::string("curl_easy_setopt: ") + base::libcurl().easy_strerror(rc), 0);
}

// A failure's text, followed by curl's own words on it when it left some in the error
// buffer: the library's reason goes with every message, as the mail sender's does.
std::string with_curl_text(std::string text, const char* error_text) {
    if (error_text[0] != '\0') text += std::string(" (") + error_text + ")";
    return text;
}

}  // namespace

long long transfer_time_limit_ms(const CurlFetcherOptions& options, std::uint64_t max_length) {
    // A rate of 0 is raised to 1 so the division is defined. Dividing first and then adding the
    // remainder's share keeps max_length times 1000 from overflowing. With the defaults, a
    // 100000-byte limit gives 1000 + 525 ms, which the 30000 ms base raises to 31525 ms.
    const std::uint64_t rate = std::max<std::uint64_t>(options.min_average_bytes_per_second, 1);
    // Capped at a day, far beyond any real release, so the sum cannot overflow.
    const std::uint64_t transfer_ms = std::min<std::uint64_t>(
        max_length / rate * 1000 + max_length % rate * 1000 / rate, 86'400'000);
    return options.total_time_base_seconds * 1000LL + static_cast<long long>(transfer_ms);
}

CurlFetcher::CurlFetcher(CurlFetcherOptions options) : options_(std::move(options)) {}

long CurlFetcher::fetch(const std::string& url, std::uint64_t max_length,
                        const std::function<void(std::string_view)>& sink) {
    // A new handle on each call, so no state from an earlier transfer carries over.
    std::unique_ptr<CURL, CurlEasyDeleter> curl(base::libcurl().easy_init());
    if (!curl) throw FetchError("curl_easy_init failed", 0);
    // Refused before any option is set, so a plain http URL never reaches the network unless the
    // options allow it.
    if (!options_.allow_plain_http && !url.starts_with("https://"))
        throw FetchError(url + ": refused, updates are fetched only over https", 0);
    CURL* h = curl.get();
    char error_text[CURL_ERROR_SIZE] = {};
    // Fields in declaration order: nothing received yet, no flags set, status unknown.
    Transfer transfer{&sink, max_length, 0, false, false, 0, h, options_.stop};
    set(h, CURLOPT_ERRORBUFFER, error_text);
    set(h, CURLOPT_URL, url.c_str());
    set(h, CURLOPT_PROTOCOLS_STR, options_.allow_plain_http ? "https,http" : "https");
    set(h, CURLOPT_SSL_VERIFYPEER, 1L);
    set(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options_.ca_file) base::trust_extra_ca_file(h, *options_.ca_file);
    set(h, CURLOPT_PATH_AS_IS, 1L);  // the URL is used as given, never normalised
    set(h, CURLOPT_FOLLOWLOCATION, 0L);
    set(h, CURLOPT_NOSIGNAL, 1L);
    set(h, CURLOPT_CONNECTTIMEOUT, options_.connect_timeout_seconds);
    set(h, CURLOPT_LOW_SPEED_LIMIT, options_.low_speed_bytes_per_second);
    set(h, CURLOPT_LOW_SPEED_TIME, options_.low_speed_seconds);
    set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(transfer_time_limit_ms(options_, max_length)));
    set(h, CURLOPT_WRITEFUNCTION, &on_data);
    set(h, CURLOPT_WRITEDATA, &transfer);
    // Called about once a second even while nothing arrives, so a stop ends a waiting
    // transfer too.
    set(h, CURLOPT_NOPROGRESS, 0L);
    set(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(h, CURLOPT_XFERINFODATA, &transfer);
    // Checked after setup and just before the transfer, so a stop that was already requested ends
    // the call without a connection.
    if (options_.stop.stop_requested())
        throw base::Stopping(url + ": not fetched, the program stops");
    const CURLcode rc = base::libcurl().easy_perform(h);
    // Read again after the transfer, which covers a response with no body, for which on_data never
    // ran.
    base::libcurl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.status);
    if (rc == CURLE_ABORTED_BY_CALLBACK && options_.stop.stop_requested())
        throw base::Stopping(url + ": fetch given up, the program stops");
    // Checked before rc: the 0 returned by on_data makes curl report a write error, which would
    // otherwise hide the real status.
    if (transfer.error_page) {
        if (transfer.status == 403 || transfer.status == 404) return transfer.status;
        throw FetchError(
            with_curl_text(url + ": HTTP status " + std::to_string(transfer.status), error_text),
            transfer.status);
    }
    // An oversized body also ends with a write error, so it too is reported before rc is looked
    // at.
    if (transfer.too_long)
        throw FetchError(with_curl_text(url + " sent more than the " + std::to_string(max_length) +
                                            " bytes allowed",
                                        error_text),
                         transfer.status);
    if (rc != CURLE_OK) {
        // Only failures to resolve, connect or finish in time count as unreachable; every other
        // curl error counts as a server that answered wrongly.
        const bool unreachable = rc == CURLE_COULDNT_RESOLVE_HOST ||
                                 rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_CONNECT ||
                                 rc == CURLE_OPERATION_TIMEDOUT;
        throw FetchError(with_curl_text(url + ": " + base::libcurl().easy_strerror(rc), error_text),
                         0, unreachable);
    }
    // An error status with an empty body arrives here without error_page set.
    if (transfer.status == 403 || transfer.status == 404) return transfer.status;
    if (transfer.status != 200)
        throw FetchError(
            with_curl_text(url + ": HTTP status " + std::to_string(transfer.status), error_text),
            transfer.status);
    return 200;
}

}  // namespace merrowfen::tuf
