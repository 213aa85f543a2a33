#include "base/curl_api.hpp"

namespace merrowfen::base {

// The Windows build links libcurl statically: nothing to load, and curl_easy_init
// initialises it on first use.
const CurlApi& libcurl() {
    static const CurlApi api = [] {
        CurlApi linked;
#define MERROWFEN_CURL_LINKED(name) linked.name = &::curl_##name;
        MERROWFEN_CURL_FUNCTIONS(MERROWFEN_CURL_LINKED)
#undef MERROWFEN_CURL_LINKED
        return linked;
    }();
    return api;
}

}  // namespace merrowfen::base
