/*
 * Sends one mail with a single libcurl easy handle: send_smtps sets the SMTPS options, feeds the
 * message to libcurl through read_upload, then issues QUIT as a second request on the same
 * connection. Any failure, from setting an option through either transfer, becomes an SmtpError,
 * and the deleters free the handle and the recipient list on every way out.
 */
#include "base/smtp.hpp"

#include <cstring>
#include <memory>

#include "base/curl_api.hpp"
#include "base/extra_ca.hpp"

namespace merrowfen::base {
namespace {

struct CurlEasyDeleter {
    void operator()(CURL* handle) const noexcept { libcurl().easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlListDeleter {
    void operator()(curl_slist* list) const noexcept { libcurl().slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

// Read position in the message for read_upload; data points at the caller's message, which must
// outlive the transfer.
struct Upload {
    const std::string* data;
    std::size_t offset = 0;
};

std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* upload = static_cast<Upload*>(user);
    const std::size_t left = upload->data->size() - upload->offset;
    // Copies at most what libcurl's buffer holds; once offset reaches the end it returns 0, which
    // ends the upload, so a 1000-byte message goes out in one call and is closed by the next.
    const std::size_t n = std::min(left, size * count);
    std::memcpy(buffer, upload->data->data() + upload->offset, n);
    upload->offset += n;
    return n;
}

std::size_t discard_answer(char* /*data*/, std::size_t size, std::size_t count, void* /*user*/) {
    // Claiming every byte as taken keeps libcurl from treating the QUIT answer as a failed write.
    return size * count;
}

template <typename T>
void set(CURL* handle, CURLoption option, T value) {
    if (const CURLcode rc = libcurl().easy_setopt(handle, option, value); rc != CURLE_OK)
        throw SmtpError(std::string("curl_easy_setopt: ") + libcurl().easy_strerror(rc));
}

void perform(CURL* handle, char* error_text, const std::string& what) {
    // Cleared first so a message left by the earlier transfer on this handle is not added to this
    // one's error.
    error_text[0] = '\0';
    const CURLcode rc = libcurl().easy_perform(handle);
    if (rc != CURLE_OK) {
        std::string text = what + ": " + libcurl().easy_strerror(rc);
        if (error_text[0] != '\0') text += std::string(" (") + error_text + ")";
        throw SmtpError(text);
    }
}

}  // namespace

void send_smtps(const SmtpSend& mail) {
    CurlEasy curl(libcurl().easy_init());
    if (!curl) throw SmtpError("curl_easy_init failed");
    CURL* h = curl.get();
    char error_text[CURL_ERROR_SIZE] = {};
    const std::string url = "smtps://" + mail.host + ":" + std::to_string(mail.port);
    const std::string from = "<" + mail.sender + ">";
    CurlList recipients;
    for (const auto& r : mail.recipients) {
        curl_slist* grown = libcurl().slist_append(recipients.get(), ("<" + r + ">").c_str());
        if (!grown) throw SmtpError("curl_slist_append failed");
        (void)recipients.release();
        recipients.reset(grown);
    }
    Upload upload{&mail.message};

    set(h, CURLOPT_ERRORBUFFER, error_text);
    set(h, CURLOPT_URL, url.c_str());
    set(h, CURLOPT_PROTOCOLS_STR, "smtps");
    set(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    set(h, CURLOPT_SSL_VERIFYPEER, 1L);
    set(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (mail.ca_file) trust_extra_ca_file(h, *mail.ca_file);
    set(h, CURLOPT_USERNAME, mail.username.c_str());
    set(h, CURLOPT_PASSWORD, mail.password.c_str());
    set(h, CURLOPT_MAIL_FROM, from.c_str());
    set(h, CURLOPT_MAIL_RCPT, recipients.get());
    set(h, CURLOPT_UPLOAD, 1L);
    set(h, CURLOPT_READFUNCTION, &read_upload);
    set(h, CURLOPT_READDATA, &upload);
    set(h, CURLOPT_NOSIGNAL, 1L);
    set(h, CURLOPT_VERBOSE, 0L);
    set(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(mail.connect_timeout.count()));
    set(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(mail.response_timeout.count()));
    set(h, CURLOPT_TIMEOUT, static_cast<long>(mail.total_timeout.count()));
    perform(h, error_text, "SMTP to " + mail.host + ":" + std::to_string(mail.port));

    // libcurl sends QUIT only while it closes a connection, and says nothing of its
    // answer. So QUIT goes out as a command of its own on the connection kept from the
    // mail, and a QUIT that fails fails the send as any other answer would.
    set(h, CURLOPT_UPLOAD, 0L);
    set(h, CURLOPT_MAIL_RCPT, static_cast<curl_slist*>(nullptr));
    set(h, CURLOPT_CUSTOMREQUEST, "QUIT");
    set(h, CURLOPT_NOBODY, 1L);
    set(h, CURLOPT_WRITEFUNCTION, &discard_answer);  // the answer's text is not wanted
    set(h, CURLOPT_FORBID_REUSE, 1L);
    perform(h, error_text, "SMTP QUIT to " + mail.host + ":" + std::to_string(mail.port));
}

}  // namespace merrowfen::base
