// The entry point: settings first (the MODULE_DIR line), then the log and its banner,
// then the driver. This is the process boundary: a failure that nothing else caught
// ends the program with status 1 and a diagnostic on standard error.
#include <iostream>
#include <string>
#include <vector>

#include "app/driver.hpp"
#include "app/installer_step.hpp"
#include "app/settings/settings.hpp"
#include "app/windows_form.hpp"
#include "base/console.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/stop_signals.hpp"
#include "base/text.hpp"

namespace {

namespace app = merrowfen::app;
namespace log = merrowfen::base::log;

void establish_settings() {
    const auto module_dir = app::module_dir();
    merrowfen::base::console::print_line(merrowfen::base::utf8_of(module_dir));
    app::init_settings(app::compute_settings({.os = app::current_os(),
                                              .env = app::process_environment(),
                                              .module_dir = module_dir,
                                              .frozen = app::is_packaged(),
                                              .home = app::home_dir(),
                                              .load_repo_dir = app::load_repo_dir}));
}

}  // namespace

int main(int argc, char** argv) {
    // The installer's steps run before anything of the program: no settings, log or lock.
    if (argc >= 2 && std::string(argv[1]) == "--installer-step")
        return app::run_installer_step(std::vector<std::string>(argv + 2, argv + argc));
    // Before any thread exists, so every thread inherits the mask and the stop
    // signals reach only the watcher.
    merrowfen::base::block_stop_signals();
    merrowfen::base::console::use_utf8_output();
    merrowfen::base::console::widen_output_pipe();
    merrowfen::base::ignore_broken_pipes();
    std::vector<std::string> args(argv + 1, argv + argc);
    // On Windows the form (service, log-on) comes first: it may change the working
    // directory and where standard output goes, and it reads the installation's settings.
    return app::run_in_form(args, [&args]() -> int {
        try {
            establish_settings();
        } catch (const std::exception& e) {
            std::cerr << e.what() << std::endl;
            return 1;
        }

        log::setup_console();
        log::MAIN.info(app::settings().APP_NAME + " " + app::settings().APP_VERSION);
        try {
            return app::main(args);
        } catch (const std::exception& e) {
            log::MAIN.failure("Programmstart fehlgeschlagen", e);
            return 1;
        }
    });
}
