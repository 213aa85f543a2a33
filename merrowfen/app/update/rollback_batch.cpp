/*
 * Fills the program's rollback template for the Windows hand-over. rollback_batch_fields checks
 * and escapes every value that goes into the batch text. with_rollback adds those fields to the
 * given options, takes the version from the request and sets the template.
 */
#include "app/update/rollback_batch.hpp"

#include <algorithm>
#include <cctype>

#include "app/update/batch_path.hpp"
#include "base/text.hpp"
#include "tuf/errors.hpp"

namespace merrowfen::app {

namespace {

// Versions go into command lines of the batch file unquoted.
const std::string& plain_version(const std::string& version, const char* what) {
    // Only letters, digits, dots, hyphens and plus signs: 1.4.0-rc1+b2 passes, while an empty
    // version or one with a space fails.
    const bool plain =
        !version.empty() && std::all_of(version.begin(), version.end(), [](unsigned char c) {
            return std::isalnum(c) || c == '.' || c == '-' || c == '+';
        });
    if (!plain)
        throw tuf::FormatError(std::string(what) + " " + version + " is not a plain version text");
    return version;
}

// The name goes to robocopy's /xf as it is, which takes wildcards and paths too.
const std::string& plain_file_name(const std::string& name) {
    // Refuses empty and dot names, wildcards, separators, quotes, % and control characters, as the
    // name also goes unescaped into the log_file_name field.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of("*?<>|:\\/\"%") != std::string::npos ||
        std::any_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20; }))
        throw tuf::FormatError("the install log's name " + name + " is not a plain file name");
    return name;
}

}  // namespace

std::map<std::string, std::string> rollback_batch_fields(const RollbackValues& values,
                                                         const std::filesystem::path& dst_dir,
                                                         const std::string& log_file_name,
                                                         const std::string& version) {
    if (values.start_seconds <= 0)
        throw tuf::FormatError("the wait for the new program's start must be positive");
    // Joined as the batch file holds paths, whatever platform makes the text.
    std::string install_log = base::utf8_of(dst_dir);
    // A backslash is added unless dst_dir already ends in a separator: C:\Prog with install.log
    // gives C:\Prog\install.log.
    if (!install_log.empty() && install_log.back() != '\\' && install_log.back() != '/')
        install_log += '\\';
    install_log += plain_file_name(log_file_name);
    return {
        {"started_file", batch_escaped_path(base::utf8_of(values.started_file))},
        {"rollback_dir",
         batch_escaped_path(base::utf8_of(values.update_cache / ROLLBACK_DIR_NAME))},
        {"install_log", batch_escaped_path(install_log)},
        {"log_file_name", log_file_name},
        {"version", plain_version(version, "the release's version")},
        {"old_version", plain_version(values.old_version, "the running version")},
        {"start_seconds", std::to_string(values.start_seconds)},
    };
}

WindowsInstallOptions with_rollback(WindowsInstallOptions options, const InstallRequest& request,
                                    const RollbackValues& values) {
    if (!options.log_file_name || options.log_file_name->empty())
        throw tuf::FormatError("the hand-over needs a log file to say what it did");
    // A request without a version gives an empty text, which plain_version refuses.
    const auto version = request.kwargs.find("version");
    const auto fields =
        rollback_batch_fields(values, request.dst_dir, *options.log_file_name,
                              version != request.kwargs.end() ? version->second : std::string());
    // std::map::insert keeps entries already present, so a field of the same name already in the
    // options wins over these.
    options.batch_template_extra_kwargs.insert(fields.begin(), fields.end());
    // Set whatever the options held, so a given batch_template is replaced.
    options.batch_template = std::string(ROLLBACK_BATCH_TEMPLATE);
    return options;
}

}  // namespace merrowfen::app
