/*
 * Collects the files and directories the program reads or runs and, under full rights, refuses to
 * start while another account could change any of them. paths_root_relies_on builds the list in a
 * fixed order, adding the tool, password file and CA file only when set.
 * refuse_paths_others_may_change walks that list and throws on the first path for which
 * base::changeable_by_others returns a problem text, so the order decides which path the message
 * names.
 */
#include "app/root_checks.hpp"

#include "app/config.hpp"
#include "base/error.hpp"
#include "base/path_trust.hpp"
#include "base/text.hpp"

namespace merrowfen::app {

namespace fs = std::filesystem;

std::vector<fs::path> paths_root_relies_on(const Installation& installation,
                                           const fs::path& install_dir,
                                           const fs::path& update_cache_dir,
                                           const std::optional<std::string>& tool) {
    // The configuration comes first, so it is the one named when it and later paths both fail.
    std::vector<fs::path> paths = {CONFIG_FILE};
    if (tool) paths.push_back(base::path_from_utf8(*tool));
    paths.push_back(".");
    paths.push_back(install_dir);
    paths.push_back(update_cache_dir);
    if (installation.smtp_password_file)
        paths.push_back(base::path_from_utf8(*installation.smtp_password_file));
    if (installation.ca_file) paths.push_back(base::path_from_utf8(*installation.ca_file));
    return paths;
}

void refuse_paths_others_may_change(const std::vector<fs::path>& paths) {
    if (!base::running_with_full_rights()) return;
    for (const auto& path : paths) {
        // Only the first problem is reported; the paths after it are not examined.
        if (const auto problem = base::changeable_by_others(path))
            throw base::Error("Merrowfen läuft als root und startet nicht: " + *problem +
                              ". Nur root darf ändern können, was das Programm liest und "
                              "ausführt; ohne den Dienst läuft es als der Benutzer, dem die "
                              "Installation übergeben wurde (README).");
    }
}

}  // namespace merrowfen::app
