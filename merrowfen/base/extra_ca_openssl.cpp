// libcurl built with OpenSSL: the extra certificates are added to the store of the TLS
// context that curl has already filled with the system's authorities.
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "base/curl_api.hpp"
#include "base/error.hpp"
#include "base/extra_ca.hpp"

namespace merrowfen::base {
namespace {

CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
    const auto* file = static_cast<const std::string*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    if (!store || X509_STORE_load_file(store, file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

}  // namespace

void trust_extra_ca_file(CURL* handle, const std::string& pem_file) {
    if (libcurl().easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &add_extra_ca) != CURLE_OK ||
        libcurl().easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &pem_file) != CURLE_OK)
        throw Error("this libcurl cannot trust an extra CA bundle (MERROWFEN_CA_FILE)");
}

}  // namespace merrowfen::base
