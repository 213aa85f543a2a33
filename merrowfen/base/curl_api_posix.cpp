#include "base/curl_api.hpp"

#include "base/error.hpp"
#include "base/system_library.hpp"

namespace merrowfen::base {

namespace {

CurlApi load_curl() {
    const SystemLibrary library = open_system_library("libcurl.so.4");
    CurlApi api;
#define MERROWFEN_CURL_LOAD(name) \
    api.name = reinterpret_cast<decltype(api.name)>(library.symbol("curl_" #name));
    MERROWFEN_CURL_FUNCTIONS(MERROWFEN_CURL_LOAD)
#undef MERROWFEN_CURL_LOAD
    // Once, before the first handle, as libcurl asks; a failure here would otherwise
    // surface as a vague error of the first transfer.
    using GlobalInit = CURLcode (*)(long);
    const auto global_init = reinterpret_cast<GlobalInit>(library.symbol("curl_global_init"));
    if (const CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
        throw Error("curl_global_init failed: " + std::string(api.easy_strerror(rc)));
    return api;
}

}  // namespace

const CurlApi& libcurl() {
    // A function-local static: made once, by whichever thread comes first, and made
    // again on the next call if loading threw.
    static const CurlApi api = load_curl();
    return api;
}

}  // namespace merrowfen::base
