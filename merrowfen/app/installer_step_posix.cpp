// The installer's steps exist for the Windows installer only.
#include <iostream>

#include "app/installer_step.hpp"

namespace merrowfen::app {

int run_installer_step(const std::vector<std::string>&) {
    std::cerr << "--installer-step: only the Windows program has installer steps\n";
    return 2;
}

}  // namespace merrowfen::app
