// extra_ca.hpp — an extra CA bundle (a private update or mail server) trusted in
// addition to the system's authorities where the TLS library allows it (OpenSSL), so
// mail to a public provider keeps working once a private server's CA is given; with
// Schannel the bundle is the only trust for the connections it is given to. Any thread;
// the bundle is read for every connection, so a changed file takes effect at once.
#pragma once

#include "base/curl_api.hpp"

#include <string>

namespace merrowfen::base {

// Makes the transfer on `handle` trust the certificates in `pem_file` (as well as the
// system store with OpenSSL). `pem_file` must outlive the transfer. A file that cannot be read
// fails the transfer with CURLE_SSL_CACERT_BADFILE. Throws Error when the TLS library of this
// libcurl cannot take extra authorities.
void trust_extra_ca_file(CURL* handle, const std::string& pem_file);

}  // namespace merrowfen::base
