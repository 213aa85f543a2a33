// Elevation exists only on Windows; elsewhere it is a failure that names it.
#include "tuf/errors.hpp"
#include "tuf/windows_batch.hpp"

namespace merrowfen::tuf {

void run_batch_as_admin(const std::filesystem::path&) {
    throw TufError("running a batch file as administrator works on Windows only");
}

}  // namespace merrowfen::tuf
