// curl_api.hpp — the libcurl functions the program calls, reached through one table. On
// Linux libcurl is loaded when the first mail or download needs it (curl_api_posix.cpp):
// it brings some thirty libraries (TLS, Kerberos, LDAP, ...) that a program which only
// backs up never maps, and that cost most of its start-up time and idle memory. The
// Windows build links it (curl_api_win32.cpp). Any thread; the table is immutable once
// made. The fields drop the `curl_` prefix: libcurl defines type-checking macros under
// some of the full names.
#pragma once

#include <curl/curl.h>

#define MERROWFEN_CURL_FUNCTIONS(X) \
    X(easy_init)                    \
    X(easy_setopt)                  \
    X(easy_perform)                 \
    X(easy_getinfo)                 \
    X(easy_cleanup)                 \
    X(easy_strerror)                \
    X(slist_append)                 \
    X(slist_free_all)

namespace merrowfen::base {

struct CurlApi {
// NOLINTNEXTLINE(bugprone-macro-parentheses): the argument is a name
#define MERROWFEN_CURL_FIELD(name) decltype(&::curl_##name) name = nullptr;
    MERROWFEN_CURL_FUNCTIONS(MERROWFEN_CURL_FIELD)
#undef MERROWFEN_CURL_FIELD
};

// The table, libcurl loaded and initialised on the first call; throws Error saying what
// is missing when libcurl cannot be loaded (the next call tries again).
const CurlApi& libcurl();

}  // namespace merrowfen::base
