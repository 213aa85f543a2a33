#include "app/pinger.hpp"

#include <chrono>

#include "app/settings/settings.hpp"
#include "base/error.hpp"
#include "base/http_post.hpp"
#include "base/log.hpp"

namespace merrowfen::app {

namespace {

constexpr auto PING_TIME_LIMIT = std::chrono::seconds(10);
constexpr std::size_t MAX_BODY_BYTES = 10000;  // healthchecks keeps the first 100 kB

// The host of "scheme://host[:port][/…]", or nothing for a URL with a login, a control
// character or space, or a port that is no number.
std::optional<std::string> host_of(std::string_view url, std::string_view scheme) {
    for (const unsigned char c : url)
        if (c <= ' ' || c == 0x7f) return std::nullopt;
    if (!url.starts_with(scheme)) return std::nullopt;
    url.remove_prefix(scheme.size());
    const std::string_view authority = url.substr(0, url.find_first_of("/?#"));
    // A login would be sent along, and "http://127.0.0.1@elsewhere" goes elsewhere.
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view host = authority;
    if (const auto colon = authority.rfind(':');
        colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
        const std::string_view port = authority.substr(colon + 1);
        if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        host = authority.substr(0, colon);
    }
    if (host.empty()) return std::nullopt;
    return std::string(host);
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

std::optional<std::string> ping_url_problem(const Json& repo) {
    const auto it = repo.find("PING_URL");
    if (it == repo.end() || it->is_null()) return std::nullopt;
    // The message never quotes the URL: it is a secret.
    if (!it->is_string()) return "PING_URL ist kein Text";
    const std::string url = lower(it->get<std::string>());
    if (host_of(url, "https://")) return std::nullopt;
    if (const auto host = host_of(url, "http://");
        host && (*host == "127.0.0.1" || *host == "localhost"))
        return std::nullopt;
    return "PING_URL ist keine https-Adresse (http nur zu 127.0.0.1 oder localhost, ohne "
           "Anmeldedaten)";
}

std::string ping_target(std::string_view base_url, Ping ping) {
    std::string url(base_url);
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (ping == Ping::Start) url += "/start";
    if (ping == Ping::Failure) url += "/fail";
    return url;
}

void Pinger::ping(const Json& repo, Ping ping, std::string_view body) noexcept {
    const auto it = repo.find("PING_URL");
    if (it == repo.end() || !it->is_string() || ping_url_problem(repo)) return;
    const std::string& url = it->get_ref<const std::string&>();
    std::string failure;
    try {
        const long status = base::http_post({.url = ping_target(url, ping),
                                             .body = std::string(body.substr(0, MAX_BODY_BYTES)),
                                             .ca_file = settings().INSTALLATION.ca_file,
                                             .timeout = PING_TIME_LIMIT});
        if (status < 200 || status > 299)
            failure = "der Dienst antwortete mit HTTP-Status " + std::to_string(status);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    const std::string name = plain_text(repo.value("REPO_NAME", Json()));
    std::lock_guard lock(mutex_);
    if (failure.empty()) {
        if (failing_.erase(url) > 0)
            base::log::APP.info("Monitoring-Ping für " + name + " wieder erfolgreich.");
        return;
    }
    const std::string text = "Monitoring-Ping für " + name + " fehlgeschlagen: " + failure;
    if (failing_.insert(url).second) {
        base::log::APP.error(text);
    } else {
        base::log::APP.debug(text);
    }
}

}  // namespace merrowfen::app
