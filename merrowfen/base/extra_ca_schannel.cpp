// libcurl built with Schannel (Windows): Schannel cannot add authorities to the system
// store for one connection, so curl checks the chain itself against the given bundle
// alone. A private server's CA therefore replaces the store for the connections it is
// given to. (Without a bundle, wine's Schannel checks nothing at all, real Windows the
// system store.) A private CA rarely publishes revocation lists: revocation is checked
// where the certificates name a list, and not held against them where they name none.
#include "base/error.hpp"
#include "base/extra_ca.hpp"

namespace merrowfen::base {

void trust_extra_ca_file(CURL* handle, const std::string& pem_file) {
    if (libcurl().easy_setopt(handle, CURLOPT_CAINFO, pem_file.c_str()) != CURLE_OK ||
        libcurl().easy_setopt(handle, CURLOPT_SSL_OPTIONS,
                              static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT)) != CURLE_OK)
        throw Error("this libcurl cannot trust an extra CA bundle (MERROWFEN_CA_FILE)");
}

}  // namespace merrowfen::base
