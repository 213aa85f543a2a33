#include "app/restic_command.hpp"

#include <algorithm>

#include "base/error.hpp"
#include "base/shell_words.hpp"

namespace merrowfen::app {

std::optional<ToolPaths> tool_paths(Os os) {
    switch (os) {
        case Os::Linux:
            return ToolPaths{"./merrowfen_linux_64", "./merrowfen_linux_64"};
        case Os::Windows:
            return ToolPaths{".\\merrowfen_windows_64.exe", ".\\merrowfen_windows_64"};
        default:
            return std::nullopt;
    }
}

namespace {

std::string tool_for_commands(Os os) {
    const auto paths = tool_paths(os);
    if (!paths) throw base::Error("no backup tool on this platform");
    return paths->backup;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// restic reads the location as a URL, so what it may print of the password is the
// decoded form.
std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool is_continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::optional<std::string> url_password(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    std::string_view authority = url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find('/'));
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view user_info = authority.substr(0, at);
    const auto colon = user_info.find(':');
    if (colon == std::string_view::npos || colon + 1 == user_info.size()) return std::nullopt;
    return std::string(user_info.substr(colon + 1));
}

std::vector<std::string> repository_options(const Json& repo) {
    const std::string& url = require_text(repo, "REPO_URL");
    if (url_password(url)) return {};
    return {"-r", url};
}

std::vector<std::string> unlock_command(Os os, const Json& repo) {
    const auto paths = tool_paths(os);
    if (!paths) throw base::Error("no backup tool on this platform");
    std::vector<std::string> argv = {paths->unlock};
    const auto repository = repository_options(repo);
    argv.insert(argv.end(), repository.begin(), repository.end());
    argv.push_back("unlock");
    return argv;
}

std::vector<std::string> backup_command(Os os, const Json& repo) {
    std::vector<std::string> argv = {tool_for_commands(os), "backup"};
    const auto repository = repository_options(repo);
    argv.insert(argv.end(), repository.begin(), repository.end());
    for (const char* option : {"--compression", "max", "--json"}) argv.emplace_back(option);
    const std::string& files = require_text(repo, "FILES_TO_BACKUP");
    const auto words =
        os == Os::Windows ? base::split_whitespace_words(files) : base::split_shell_words(files);
    // No shell stands between us and restic, so quotes around the pattern would become
    // part of it; an empty pattern would exclude nothing and is left out.
    const std::string& exclude = require_text(repo, "EXCLUDE_FILES");
    if (!exclude.empty()) argv.push_back("--exclude=" + exclude);
    argv.emplace_back("--");
    argv.insert(argv.end(), words.begin(), words.end());
    return argv;
}

std::map<std::string, std::string> tool_environment(const Json& repo) {
    std::map<std::string, std::string> env;
    env["RESTIC_PASSWORD"] = require_text(repo, "RESTIC_PASSWORD");
    env["RESTIC_PACK_SIZE"] = require_text(repo, "RESTIC_PACK_SIZE");
    const Json& backend = require(repo, "REPO_BACKEND");
    if (backend == "S3") {
        env["AWS_ACCESS_KEY_ID"] = require_text(repo, "AWS_ACCESS_KEY_ID");
        env["AWS_SECRET_ACCESS_KEY"] = require_text(repo, "AWS_SECRET_ACCESS_KEY");
    } else if (backend == "REST") {
        // The REST server's login reaches restic through its own two variables.
        env["RESTIC_REST_USERNAME"] = require_text(repo, "REST_USER");
        env["RESTIC_REST_PASSWORD"] = require_text(repo, "REST_PASSWORD");
    }
    // Read only where the location holds a password, so a record without REPO_URL still
    // fails where it always did: at the unlock.
    if (const auto url = repo.find("REPO_URL");
        url != repo.end() && url->is_string() && url_password(url->get<std::string>()))
        env["RESTIC_REPOSITORY"] = url->get<std::string>();
    return env;
}

std::vector<std::string> secrets_of(const std::map<std::string, std::string>& env) {
    std::vector<std::string> secrets;
    for (const char* name : {"RESTIC_PASSWORD", "AWS_SECRET_ACCESS_KEY", "AWS_ACCESS_KEY_ID",
                             "RESTIC_REST_PASSWORD"}) {
        const auto it = env.find(name);
        if (it != env.end() && !it->second.empty()) secrets.push_back(it->second);
    }
    if (const auto it = env.find("RESTIC_REPOSITORY"); it != env.end()) {
        if (const auto password = url_password(it->second)) {
            secrets.push_back(*password);
            if (auto decoded = percent_decoded(*password); decoded != *password)
                secrets.push_back(std::move(decoded));
        }
    }
    return secrets;
}

std::string blank_secrets(std::string_view line, const std::vector<std::string>& secrets,
                          std::size_t max_bytes) {
    // Which bytes belong to some match, found on the whole line before anything is
    // replaced: replacing one secret after the other leaves the rest of a longer one
    // that holds it.
    std::vector<bool> secret(line.size(), false);
    for (const auto& value : secrets) {
        if (value.empty()) continue;
        for (auto at = line.find(value); at != std::string_view::npos;
             at = line.find(value, at + 1)) {
            std::fill_n(secret.begin() + static_cast<std::ptrdiff_t>(at), value.size(), true);
        }
    }
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (!secret[i]) {
            out += line[i];
        } else if (i == 0 || !secret[i - 1]) {
            out += "***";
        }
    }
    if (out.size() > max_bytes) {
        std::size_t end = max_bytes;
        while (end > 0 && is_continuation_byte(out[end])) --end;
        out.resize(end);
    }
    return out;
}

std::size_t error_line_bytes_kept(const std::vector<std::string>& secrets) {
    std::size_t longest = 0;
    for (const auto& value : secrets) longest = std::max(longest, value.size());
    return MAX_ERROR_LINE_BYTES + longest;
}

std::vector<std::string> redacted(const std::vector<std::string>& lines,
                                  const std::map<std::string, std::string>& env) {
    const auto secrets = secrets_of(env);
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (const auto& line : lines)
        out.push_back(blank_secrets(line, secrets, MAX_ERROR_LINE_BYTES));
    return out;
}

}  // namespace merrowfen::app
