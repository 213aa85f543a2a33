// merrowfen-tuf — a command-line TUF client for operators who want to check an update
// server by hand, and for tests. Options come before the command:
//   merrowfen-tuf --metadata-dir DIR init TRUSTED_ROOT
//   merrowfen-tuf --metadata-dir DIR --metadata-url URL refresh
//   merrowfen-tuf --metadata-dir DIR --metadata-url URL --target-name PATH [...]
//                 --target-base-url URL --target-dir DIR download
// Exit status 0 when everything succeeded, 1 on any failure (this is the boundary).
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/environment.hpp"
#include "base/text.hpp"
#include "tuf/errors.hpp"
#include "tuf/storage.hpp"
#include "tuf/updater.hpp"

namespace {

namespace tuf = merrowfen::tuf;

// One field per command-line option, filled by CLI11 in main; trusted_root is init's positional
// argument. An empty string means the option was not given.
struct Request {
    std::string metadata_dir;
    std::string metadata_url;
    std::vector<std::string> target_names;
    std::string target_base_url;
    std::string target_dir;
    std::string trusted_root;
};

// Returns the URL unchanged; the trailing slash is required because the updater appends paths to
// the base URL. Failures are FormatErrors that name the option.
std::string require_url(const std::string& url, const char* option) {
    if (url.empty()) throw tuf::FormatError(std::string(option) + " is required for this command");
    if (url.back() != '/') throw tuf::FormatError(std::string(option) + " must end with \"/\"");
    return url;
}

tuf::CurlFetcherOptions fetcher_options() {
    tuf::CurlFetcherOptions options;
    // The tool also reads a repository served over plain http on a developer's machine.
    options.allow_plain_http = true;
    // A CA file is used only when MERROWFEN_CA_FILE is set and not empty; otherwise the fetcher
    // keeps its default.
    if (const auto ca = merrowfen::base::environment_variable("MERROWFEN_CA_FILE");
        ca && !ca->empty())
        options.ca_file = *ca;
    return options;
}

tuf::UpdaterConfig config_of(const Request& r) {
    tuf::UpdaterConfig config;
    config.metadata_dir = r.metadata_dir;
    // Every command that builds an Updater needs the metadata URL; init never calls this.
    config.metadata_base_url = require_url(r.metadata_url, "--metadata-url");
    // The target base URL is checked only when given, so refresh works without one.
    if (!r.target_base_url.empty())
        config.target_base_url = require_url(r.target_base_url, "--target-base-url");
    config.target_dir = r.target_dir;
    return config;
}

void init(const Request& r) {
    // No network is touched: the root comes from a local file and is stored only after
    // store_trusted_root accepts it.
    const auto bytes = tuf::read_file_if_present(r.trusted_root);
    if (!bytes) throw tuf::TufError("cannot read " + r.trusted_root);
    tuf::store_trusted_root(r.metadata_dir, *bytes);
    std::cout << "trusted root stored in " << r.metadata_dir << "\n";
}

void refresh(const Request& r) {
    tuf::CurlFetcher fetcher(fetcher_options());
    // The constructor loads the stored root from metadata_dir, so init must have run first.
    tuf::Updater updater(config_of(r), fetcher);
    updater.refresh();
    std::cout << "metadata is up to date (root version " << updater.root().meta.version << ")\n";
}

void download(const Request& r) {
    // All three download options are checked before any request; require_url's result is discarded
    // because it is called only to make the target base URL mandatory here, where config_of would
    // accept it missing.
    if (r.target_names.empty()) throw tuf::FormatError("--target-name is required for download");
    require_url(r.target_base_url, "--target-base-url");
    if (r.target_dir.empty()) throw tuf::FormatError("--target-dir is required for download");
    tuf::CurlFetcher fetcher(fetcher_options());
    tuf::Updater updater(config_of(r), fetcher);
    updater.refresh();
    // Targets are handled in the order given; the first unknown name throws, leaving earlier
    // downloads in place and skipping the rest.
    for (const auto& name : r.target_names) {
        const auto info = updater.get_target_info(name);
        if (!info) throw tuf::TargetNotFound("no target " + name + " in the trusted metadata");
        std::cout << name << ": " << merrowfen::base::utf8_of(updater.download_target(*info, name))
                  << "\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    Request request;
    CLI::App app{"merrowfen-tuf: a strict TUF client"};
    app.add_option("--metadata-dir", request.metadata_dir, "the client's trusted metadata")
        ->required();
    app.add_option("--metadata-url", request.metadata_url, "the metadata base URL, ending with /");
    // Each occurrence takes one value and take_all keeps every occurrence, so --target-name can be
    // repeated.
    app.add_option("--target-name", request.target_names, "a target path (repeatable)")
        ->expected(1)
        ->take_all();
    app.add_option("--target-base-url", request.target_base_url,
                   "the targets base URL, ending with /");
    app.add_option("--target-dir", request.target_dir, "where downloaded targets go");
    CLI::App* init_command =
        app.add_subcommand("init", "store TRUSTED_ROOT as the trusted root; no request");
    init_command->add_option("TRUSTED_ROOT", request.trusted_root)->required();
    CLI::App* refresh_command =
        app.add_subcommand("refresh", "the client workflow for the top-level metadata");
    CLI::App* download_command =
        app.add_subcommand("download", "refresh, then download and verify each target");
    // Exactly one subcommand must be given, so at most one branch below runs.
    app.require_subcommand(1);

    // Set just before each command runs, so a failure message names what was being done.
    std::string command = "merrowfen-tuf";
    try {
        app.parse(argc, argv);
        if (init_command->parsed()) {
            command = "init of " + request.trusted_root;
            init(request);
        } else if (refresh_command->parsed()) {
            command = "refresh from " + request.metadata_url;
            refresh(request);
        } else if (download_command->parsed()) {
            command = "download from " + request.metadata_url;
            download(request);
        }
        return 0;
    } catch (const CLI::CallForHelp& e) {
        // Help exits with CLI11's own status and output.
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // CLI11 prints the parse error, but the status is forced to 1 to keep the documented exit
        // codes.
        app.exit(e);
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "merrowfen-tuf: " << command << " failed: " << e.what() << "\n";
        return 1;
    } catch (...) {
        std::cerr << "merrowfen-tuf: " << command << " failed\n";
        return 1;
    }
}
