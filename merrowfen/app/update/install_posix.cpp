// The Windows routine exists only on Windows; elsewhere it is a failure that names it.
#include "app/update/install.hpp"
#include "base/error.hpp"

namespace merrowfen::app {

void windows_install(const InstallRequest&, const WindowsInstallOptions&) {
    throw base::Error("the Windows install routine runs on Windows only");
}

}  // namespace merrowfen::app
