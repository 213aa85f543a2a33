#include "base/http_post.hpp"

#include <memory>

#include "base/curl_api.hpp"
#include "base/error.hpp"
#include "base/extra_ca.hpp"

namespace merrowfen::base {
namespace {

struct CurlEasyDeleter {
    void operator()(CURL* handle) const noexcept { libcurl().easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

template <typename T>
void set(CURL* handle, CURLoption option, T value) {
    if (const CURLcode rc = libcurl().easy_setopt(handle, option, value); rc != CURLE_OK)
        throw Error(std::string("curl_easy_setopt: ") + libcurl().easy_strerror(rc));
}

// The answer's body is not wanted; taking it keeps libcurl from writing it to stdout.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

}  // namespace

long http_post(const HttpPost& post) {
    CurlEasy curl(libcurl().easy_init());
    if (!curl) throw Error("curl_easy_init failed");
    CURL* h = curl.get();
    set(h, CURLOPT_URL, post.url.c_str());
    // No redirect: a ping goes where it was configured, and nowhere else.
    set(h, CURLOPT_PROTOCOLS_STR, "https,http");
    set(h, CURLOPT_FOLLOWLOCATION, 0L);
    set(h, CURLOPT_SSL_VERIFYPEER, 1L);
    set(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (post.ca_file) trust_extra_ca_file(h, *post.ca_file);
    set(h, CURLOPT_POST, 1L);
    set(h, CURLOPT_POSTFIELDS, post.body.c_str());
    set(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(post.body.size()));
    set(h, CURLOPT_WRITEFUNCTION, &discard);
    set(h, CURLOPT_NOSIGNAL, 1L);
    set(h, CURLOPT_TIMEOUT, static_cast<long>(post.timeout.count()));
    set(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(post.timeout.count()));
    // The error buffer is not used: libcurl may put the URL in it.
    const CURLcode rc = libcurl().easy_perform(h);
    if (rc != CURLE_OK) throw Error(libcurl().easy_strerror(rc));
    long status = 0;
    libcurl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

}  // namespace merrowfen::base
